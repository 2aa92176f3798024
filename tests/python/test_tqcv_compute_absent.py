"""Vector search and short-time transforms against the vision library built without its optional functions."""

# Every form, called with counts of 0 so that any argument check before the presence test would answer first.
CALLS = """
import numpy as np
import kova
from child_result import report
h = kova.Handle(0)
t = kova.Tqcv(h)
f = np.zeros((1, 4), np.float32)
b = np.zeros((1, 4), np.uint8)
ft = kova.Tensor(h, f)
bt = kova.Tensor(h, b)
calls = {
    "flatL2 tensors": lambda: t.faiss_indexflatL2(f, f, ft, ft, 0, 0, 0, 0),
    "flatL2 arrays": lambda: t.faiss_indexflatL2(f, f, f, f, 0, 0, 0, 0),
    "flatIP arrays": lambda: t.faiss_indexflatIP(f, f, 0, 0, 0, 0),
    "flatIP tensor": lambda: t.faiss_indexflatIP(f, ft, 0, 0, 0, 0),
    "encode tensor": lambda: t.faiss_indexPQ_encode(f, bt, 0, 0, 0, 0, 0),
    "encode arrays": lambda: t.faiss_indexPQ_encode(f, f, 0, 0, 0, 0, 0),
    "encode into": lambda: t.faiss_indexPQ_encode(f, bt, bt, 0, 0, 0, 0, 0),
    "ADC tensors": lambda: t.faiss_indexPQ_ADC(f, ft, ft, 0, 0, 0, 0, 0, 0, 0),
    "ADC arrays": lambda: t.faiss_indexPQ_ADC(f, f, b, 0, 0, 0, 0, 0, 0, 0),
    "SDC tensors": lambda: t.faiss_indexPQ_SDC(b, ft, ft, 0, 0, 0, 0, 0, 0),
    "SDC arrays": lambda: t.faiss_indexPQ_SDC(b, b, f, 0, 0, 0, 0, 0, 0),
    "SDC all tensors": lambda: t.faiss_indexPQ_SDC(ft, ft, ft, 0, 0, 0, 0, 0, 0),
    "stft arrays": lambda: t.stft(f, f, True, False, 0, 0, 0, 0),
    "stft tensors": lambda: t.stft(ft, ft, True, False, 0, 0, 0, 0),
    "istft arrays": lambda: t.istft(f, f, True, False, 0, 0, 0, 0),
    "istft tensors": lambda: t.istft(ft, ft, True, False, 0, 0, 0, 0),
}
out = {}
for name, call in calls.items():
    try:
        call()
        out[name] = "no error"
    except Exception as e:
        out[name] = f"{type(e).__name__}: {e}"
report(out)
"""


def test_every_form_refuses_when_the_library_lacks_its_function(run_python, minimal_platform_libs):
    minimal, full = minimal_platform_libs
    result = run_python(CALLS, env={"LD_LIBRARY_PATH": f"{minimal}:{full}"})
    got = result.report
    sdk = " is not available in this version, please upgrade sdk."
    functions = {"flatL2": "tqcv_faiss_indexflatL2", "flatIP": "tqcv_faiss_indexflatIP",
                 "encode": "tqcv_faiss_indexPQ_encode", "ADC": "tqcv_faiss_indexPQ_ADC", "SDC": "tqcv_faiss_indexPQ_SDC"}
    for name, message in got.items():
        prefix = name.split()[0]
        if prefix in functions:
            assert message == f"RuntimeError: {functions[prefix]}{sdk}", name
        else:
            assert message == f"RuntimeError: {prefix} is not available in this version, please update to the latest sdk.", name
