#!/usr/bin/env bash
# Checks the wheel that pip builds with its defaults (isolated build environment): installed with its
# declared dependencies into a fresh virtual environment, kova imports and runs an ONNX network from a
# folder outside the checkout, and no installed library searches a path of the machine that built it.
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "check_wheel: building the wheel in an isolated build environment"
python3 -m pip wheel -q --no-deps -w "$work/dist" --config-settings=build-dir=build/isolated-wheel .

echo "check_wheel: installing it into a fresh virtual environment"
python3 -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q "$work"/dist/kova-*.whl
site_packages=$("$work/venv/bin/python" -c "import sysconfig; print(sysconfig.get_path('platlib'))")

# Every search path of an installed library must lead, from where the library is installed, to a
# directory of the same site-packages.
site_packages=$(realpath "$site_packages")
while IFS= read -r library; do
  runpath=$(readelf -d "$library" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
  IFS=: read -ra entries <<<"$runpath"
  for entry in "${entries[@]}"; do
    found=$(realpath -m "$(dirname "$library")${entry#'$ORIGIN'}")
    if [[ $entry != '$ORIGIN'* || $found != "$site_packages"/* || ! -d $found ]]; then
      echo "check_wheel: ${library#"$site_packages"/} searches $entry, not a directory beside it" >&2
      exit 1
    fi
  done
done < <(find "$site_packages/kova.libs" "$site_packages"/kova.*.so -name '*.so*')

# A network whose program is an ONNX graph, so that the runtime loads OpenVINO: y = x * 2 + 1.
python3 - "$checkout/platform/tools" "$work/affine.tqmodel" <<'PY'
import pathlib
import sys

from onnx import TensorProto, helper

sys.path.insert(0, sys.argv[1])
import tqmodel_pack as tp  # noqa: E402

graph = helper.make_graph(
    [helper.make_node("Mul", ["x", "two"], ["t"]), helper.make_node("Add", ["t", "one"], ["y"])],
    "affine",
    [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])],
    [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 3])],
    [helper.make_tensor("two", TensorProto.FLOAT, [1], [2.0]),
     helper.make_tensor("one", TensorProto.FLOAT, [1], [1.0])])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
network = tp.network("affine", [tp.tensor("x")], [tp.tensor("y")], [tp.stage([[2, 3]], [[2, 3]])],
                     tp.onnx_program(model.SerializeToString()))
pathlib.Path(sys.argv[2]).write_bytes(tp.pack([network]))
PY

echo "check_wheel: running the network with the installed module"
mkdir "$work/elsewhere"
cd "$work/elsewhere"
"$work/venv/bin/python" - "$work/affine.tqmodel" "$site_packages" <<'PY'
import pathlib
import sys

import numpy as np

import kova

assert pathlib.Path(kova.__file__).resolve().parent == pathlib.Path(sys.argv[2]), kova.__file__
engine = kova.Engine(sys.argv[1], 0, kova.SYSIO)
x = np.arange(6, dtype=np.float32).reshape(2, 3)
np.testing.assert_array_equal(engine.process("affine", {"x": x})["y"], x * 2 + 1)
PY
echo "check_wheel: the installed wheel runs an ONNX network"
