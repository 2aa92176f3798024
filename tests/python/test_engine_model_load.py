"""Loading tqmodel files: a refused file says which network, stage or tensor is at fault and why, and the
networks and stages of a file that repeat a graph share its compiled model."""
import json
import os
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


def test_a_file_of_the_most_networks_allowed_loads():
    data = tp.pack([net(f"n{i}") for i in range(64)])
    engine = kova.Engine(data, len(data), 0, kova.SYSIO)
    assert len(engine.get_graph_names()) == 64


def test_tools_say_why_a_file_is_refused(tmp_path):
    path = tmp_path / "refused.tqmodel"
    data, reason = REFUSED[1]
    path.write_bytes(data)
    with pytest.raises(kova.KovaEngineError,
                       match="^" + re.escape(f"load tqmodel file, check it available: {reason}") + "$"):
        kova._dryrun(str(path))


def affine(name, stages, dynamic=False, inputs=(("x", "float32", 1.0),), output_names=None, graph=None):
    """A network on the affine graph y = 2 x + 1 (or on `graph`) over [N, 4]; stages as batch sizes."""
    return tp.network(name, [tp.tensor(*t) for t in inputs], [tp.tensor("y")],
                      [tp.stage([[n, 4]], [[n, 4]]) for n in stages],
                      tp.onnx_program(graph or affine_onnx(), output_names=output_names), dynamic=dynamic)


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


# Graphs of the affine graph's byte size that differ from it early, in the middle and late in their bytes.
@pytest.mark.parametrize("graph, computes", [
    pytest.param(affine_onnx(first="Add"), lambda x: x + 3, id="operator"),
    pytest.param(affine_onnx(two=3.0), lambda x: 3 * x + 1, id="first_constant"),
    pytest.param(affine_onnx(one=5.0), lambda x: 2 * x + 5, id="last_constant"),
])
def test_graphs_of_one_size_that_differ_are_not_shared(emu_settings, graph, computes):
    assert len(graph) == len(affine_onnx()) and graph != affine_onnx()
    data = tp.pack([affine("a", [2]), affine("b", [2], graph=graph)])
    engine = kova.Engine(data, len(data), 0, kova.SYSIO)
    assert emu_settings.counters()["compiled_models"] == 2
    x = np.arange(8, dtype=np.float32).reshape(2, 4)
    np.testing.assert_array_equal(engine.process("a", {"x": x})["y"], 2 * x + 1)
    np.testing.assert_array_equal(engine.process("b", {"x": x})["y"], computes(x))


@pytest.mark.parametrize("order", [("static", "dynamic"), ("dynamic", "static")], ids="-".join)
def test_a_static_stage_equal_to_dynamic_bounds_is_not_shared(emu_settings, order):
    networks = {"static": affine("static", [4]), "dynamic": affine("dynamic", [1, 4], dynamic=True)}
    data = tp.pack([networks[name] for name in order])
    engine = kova.Engine(data, len(data), 0, kova.SYSIO)
    assert emu_settings.counters()["compiled_models"] == 2
    x = np.arange(16, dtype=np.float32).reshape(4, 4)
    for name, batch in (("static", 4), ("dynamic", 4), ("dynamic", 2)):
        np.testing.assert_array_equal(engine.process(name, {"x": x[:batch]})["y"], 2 * x[:batch] + 1)


# (networks, TPU threads for the host's cores, compiled models, their streams): a model gets a stream per network
# using it, so that launches of those networks run side by side, but no more than the cores hold.
@pytest.mark.parametrize("networks, threads, models, streams", [
    pytest.param([affine("a", [2])], lambda cores: 1, 1, 1, id="one_network"),
    pytest.param([affine("a", [2]), affine("b", [2])], lambda cores: 1, 1, 2, id="two_networks"),
    pytest.param([affine("a", [1, 2, 1]), affine("b", [2])], lambda cores: 1, 2, 3, id="two_models"),
    pytest.param([affine("a", [2]), affine("b", [2])], lambda cores: cores, 1, 1, id="threads_fill_the_cores"),
])
def test_a_shared_model_gets_a_stream_per_network_within_the_cores(emu_settings, monkeypatch, networks, threads,
                                                                    models, streams):
    monkeypatch.setenv("TQEMU_TPU_THREADS", str(threads(os.cpu_count())))
    data = tp.pack(networks)
    kova.Engine(data, len(data), 0, kova.SYSIO)
    counters = emu_settings.counters()
    assert (counters["compiled_models"], counters["compiled_streams"]) == (models, streams)


def test_the_compile_counters_add_up_over_loads(emu_settings, monkeypatch):
    monkeypatch.setenv("TQEMU_TPU_THREADS", "1")
    first = tp.pack([affine("a", [2]), affine("b", [2])])  # one model with a stream for each network
    second = tp.pack([affine("c", [1, 2])])  # two models of a stream each
    engine = kova.Engine(first, len(first), 0, kova.SYSIO)
    assert engine.load(second, len(second))
    engine.set_io_mode("c", kova.SYSIO)
    counters = emu_settings.counters()
    assert (counters["compiled_models"], counters["compiled_streams"]) == (3, 4)
    x = np.arange(8, dtype=np.float32).reshape(2, 4)
    for name in ("a", "b", "c"):
        np.testing.assert_array_equal(engine.process(name, {"x": x})["y"], 2 * x + 1)
