#!/usr/bin/env python3
"""Builds tqmodel files for the emulated network runtime.

A tqmodel holds one or more networks: an 8-byte magic "TQMODEL1", the header length (64-bit little-endian),
a UTF-8 JSON header describing the networks, then the blob area (ONNX graphs), referred to from the header
by offset and size.

Command line: tqmodel_pack.py DESCRIPTION.json -o OUT.tqmodel
The description is the header's JSON, except that an ONNX program names its file with "path" (relative to
the description) instead of a blob:

    {"networks": [{"name": "det", "dynamic": false,
                   "inputs": [{"name": "images", "dtype": "float32", "scale": 1.0}],
                   "outputs": [{"name": "output", "dtype": "float32", "scale": 1.0}],
                   "stages": [{"input_shapes": [[1, 3, 416, 416]], "output_shapes": [[1, 3549, 85]]}],
                   "program": {"kind": "onnx", "path": "det.onnx"}}]}

Programs: {"kind": "onnx", "path"|bytes, optional "input_names"/"output_names" (graph tensor names, default the
declared names)}, {"kind": "identity"}, {"kind": "affine", "a": A, "b": B} (a * x + b), {"kind": "sample_sum"}
(per-sample sum, output [N, 1]) and {"kind": "add"} (elementwise sum of all inputs, one output).
"""
import argparse
import json
import pathlib
import struct
import sys

MAGIC = b"TQMODEL1"
DTYPES = ("float32", "float16", "bfloat16", "int8", "uint8", "int16", "uint16", "int32", "uint32")
FLOAT_DTYPES = ("float32", "float16", "bfloat16")
BUILTIN_KINDS = ("identity", "affine", "sample_sum", "add")


def tensor(name, dtype="float32", scale=1.0):
    """One input or output declaration; float tensors carry scale 1.0."""
    if dtype not in DTYPES:
        raise ValueError(f"tensor {name!r}: unknown dtype {dtype!r}, expected one of {', '.join(DTYPES)}")
    if dtype in FLOAT_DTYPES and scale != 1.0:
        raise ValueError(f"tensor {name!r}: float tensors carry scale 1.0, got {scale}")
    if not scale > 0:
        raise ValueError(f"tensor {name!r}: scale must be positive, got {scale}")
    return {"name": name, "dtype": dtype, "scale": float(scale)}


def stage(input_shapes, output_shapes):
    """Shapes of one stage: one list of dimensions per input and per output."""
    return {"input_shapes": [[int(d) for d in s] for s in input_shapes],
            "output_shapes": [[int(d) for d in s] for s in output_shapes]}


def onnx_program(model, input_names=None, output_names=None):
    """An ONNX graph, given as a file path or as bytes."""
    data = model if isinstance(model, (bytes, bytearray)) else pathlib.Path(model).read_bytes()
    program = {"kind": "onnx", "model": bytes(data)}
    if input_names is not None:
        program["input_names"] = list(input_names)
    if output_names is not None:
        program["output_names"] = list(output_names)
    return program


def builtin_program(kind, **params):
    """A built-in program: identity, affine (a, b), sample_sum or add."""
    if kind not in BUILTIN_KINDS:
        raise ValueError(f"unknown program {kind!r}, expected one of {', '.join(BUILTIN_KINDS)}")
    if kind == "affine":
        return {"kind": kind, "a": float(params["a"]), "b": float(params["b"])}
    return {"kind": kind}


def network(name, inputs, outputs, stages, program, dynamic=False):
    """One network: declarations, stages (from stage()) and a program."""
    for s in stages:
        if len(s["input_shapes"]) != len(inputs) or len(s["output_shapes"]) != len(outputs):
            raise ValueError(f"network {name!r}: every stage needs one shape per input and per output")
    return {"name": name, "dynamic": bool(dynamic), "inputs": list(inputs), "outputs": list(outputs),
            "stages": list(stages), "program": dict(program)}


def pack(networks, header_override=None):
    """The tqmodel bytes of the networks. header_override (tests only) replaces the JSON header text."""
    blobs = bytearray()
    header_networks = []
    for net in networks:
        entry = dict(net)
        program = dict(entry["program"])
        if "model" in program:
            model = program.pop("model")
            program["blob"] = {"offset": len(blobs), "size": len(model)}
            blobs += model
        entry["program"] = program
        header_networks.append(entry)
    header = header_override if header_override is not None else json.dumps({"networks": header_networks})
    header_bytes = header.encode("utf-8")
    return MAGIC + struct.pack("<Q", len(header_bytes)) + header_bytes + bytes(blobs)


def read_header(data):
    """The JSON header of tqmodel bytes, as Python objects."""
    if data[:8] != MAGIC:
        raise ValueError("not a tqmodel (bad magic)")
    (length,) = struct.unpack_from("<Q", data, 8)
    return json.loads(data[16:16 + length].decode("utf-8"))


def networks_from_description(description, base_dir):
    """Networks of a description file's object; ONNX "path"s are read relative to base_dir."""
    networks = []
    for net in description["networks"]:
        program = dict(net["program"])
        if program.get("kind") == "onnx":
            model = pathlib.Path(program.pop("path"))
            program = onnx_program(model if model.is_absolute() else base_dir / model,
                                   program.get("input_names"), program.get("output_names"))
        elif program.get("kind") in BUILTIN_KINDS:
            program = builtin_program(**program)
        else:
            raise ValueError(f"network {net.get('name')!r}: unknown program {program.get('kind')!r}")
        networks.append(network(
            net["name"],
            [tensor(t["name"], t.get("dtype", "float32"), t.get("scale", 1.0)) for t in net["inputs"]],
            [tensor(t["name"], t.get("dtype", "float32"), t.get("scale", 1.0)) for t in net["outputs"]],
            [stage(s["input_shapes"], s["output_shapes"]) for s in net["stages"]],
            program, net.get("dynamic", False)))
    return networks


def main(argv=None):
    parser = argparse.ArgumentParser(description="Builds a tqmodel file from a JSON description of its networks.")
    parser.add_argument("description", type=pathlib.Path, help="JSON description of the networks")
    parser.add_argument("-o", "--output", type=pathlib.Path, required=True, help="tqmodel file to write")
    args = parser.parse_args(argv)
    try:
        description = json.loads(args.description.read_text(encoding="utf-8"))
        networks = networks_from_description(description, args.description.parent)
        args.output.write_bytes(pack(networks))
    except (OSError, ValueError, KeyError, TypeError) as e:
        print(f"tqmodel_pack: {e}", file=sys.stderr)
        return 1
    print(f"tqmodel_pack: wrote {len(networks)} network(s) to {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
