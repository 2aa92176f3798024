"""Loading tqmodel files: a refused file says which network, stage or tensor is at fault and why, and the
networks and stages of a file that repeat a graph share its compiled model."""
import json
import re

import numpy as np
import pytest

import kova
from engine_models import affine_onnx, net, pack_tool as tp

IDENTITY = net("ident", stages=(([[1, 4]], [[1, 4]]), ([[3, 4]], [[3, 4]])))


def with_change(change, networks=(IDENTITY,)):
    """tqmodel bytes of the networks, their header edited by change(header)."""
    header = tp.read_header(tp.pack(list(networks)))
    change(header)
    return tp.pack(list(networks), header_override=json.dumps(header))


def setting(path, value):
    """A change that sets header["networks"][path...] to value."""
    def change(header):
        target = header["networks"]
        for step in path[:-1]:
            target = target[step]
        target[path[-1]] = value
    return change


# (tqmodel bytes, the reason that follows "invalid tqmodel: ")
REFUSED = [
    (tp.pack([net(f"n{i}") for i in range(65)]), "65 networks, at most 64 allowed"),
    (with_change(setting((0, "stages", 1, "input_shapes"), [[0, 4]])),
     'network "ident": stage 1: input "x": dimension: expected an integer in [1, 2147483647]'),
    (with_change(setting((0, "stages", 1, "input_shapes"), [[3, 4, 1]])),
     'network "ident": stage 1: input "x": stages give a tensor different numbers of dimensions'),
    (with_change(setting((0, "stages", 0, "output_shapes"), [[1, 5]])),
     'network "ident": stage 0: output "y": identity program: output shape [1, 5] for input [1, 4], expected [1, 4]'),
    (with_change(setting((0, "outputs", 0, "dtype"), "float64")), 'network "ident": outputs "y": unknown dtype float64'),
    (with_change(setting((1, "inputs", 0, "name"), ""), (IDENTITY, net("second"))),
     'network "second": inputs 0: name: names have 1 to 255 bytes'),
    (tp.pack([IDENTITY, IDENTITY]), 'network "ident" appears twice'),
]


@pytest.mark.parametrize("data, reason", REFUSED)
def test_refused_file_raises_with_the_reason(tmp_path, data, reason):
    path = tmp_path / "refused.tqmodel"
    path.write_bytes(data)
    expected = "^" + re.escape(f"invalid tqmodel: {reason}") + "$"
    with pytest.raises(kova.KovaEngineError, match=expected):
        kova.Engine(str(path), 0, kova.SYSIO)
    with pytest.raises(kova.KovaEngineError, match=expected):
        kova.Engine(data, len(data), 0, kova.SYSIO)
    engine = kova.Engine(0)
    assert engine.load(str(path)) is False
    assert engine.load(data, len(data)) is False
    assert engine.get_graph_names() == []


def test_tools_say_why_a_file_is_refused(tmp_path):
    path = tmp_path / "refused.tqmodel"
    data, reason = REFUSED[1]
    path.write_bytes(data)
    with pytest.raises(kova.KovaEngineError,
                       match="^" + re.escape(f"load tqmodel file, check it available: {reason}") + "$"):
        kova._dryrun(str(path))


def affine(name, stages, dynamic=False, inputs=(("x", "float32", 1.0),), output_names=None):
    """A network on the affine graph y = 2 x + 1 over [N, 4]; stages as batch sizes."""
    return tp.network(name, [tp.tensor(*t) for t in inputs], [tp.tensor("y")],
                      [tp.stage([[n, 4]], [[n, 4]]) for n in stages],
                      tp.onnx_program(affine_onnx(), output_names=output_names), dynamic=dynamic)


def test_networks_and_stages_that_repeat_a_graph_share_its_compiled_models(emu_settings):
    # Each network carries its own copy of the graph bytes, as the packer writes them.
    networks = [affine("a", [1, 2]), affine("b", [2, 1, 2]), affine("q", [1], inputs=(("x", "int8", 4.0),)),
                affine("c", [3]), affine("d", [1, 4], dynamic=True), affine("e", [1, 4], dynamic=True),
                affine("t", [1], output_names=["t"])]
    data = tp.pack(networks)
    engine = kova.Engine(data, len(data), 0, kova.SYSIO)
    # Batches 1, 2 and 3, the dynamic bounds [4, 4], and the graph bound to another output.
    assert emu_settings.counters()["compiled_models"] == 5
    x = np.arange(8, dtype=np.float32).reshape(2, 4)
    for name in ("a", "b"):
        np.testing.assert_array_equal(engine.process(name, {"x": x})["y"], 2 * x + 1)
        np.testing.assert_array_equal(engine.process(name, {"x": x[:1]})["y"], 2 * x[:1] + 1)
    np.testing.assert_array_equal(engine.process("q", {"x": x[:1]})["y"], 2 * x[:1] + 1)
    np.testing.assert_array_equal(engine.process("e", {"x": x})["y"], 2 * x + 1)
    np.testing.assert_array_equal(engine.process("t", {"x": x[:1]})["y"], 2 * x[:1])


def test_a_refused_file_compiles_nothing(emu_settings):
    data = with_change(setting((1, "inputs", 0, "scale"), 0.5), (affine("a", [1]), affine("b", [1])))
    with pytest.raises(kova.KovaEngineError, match='^invalid tqmodel: network "b": inputs "x": scale must be'):
        kova.Engine(data, len(data), 0, kova.SYSIO)
    assert emu_settings.counters()["compiled_models"] == 0
