"""Crossing conventions of the module: keyword names and defaults, positional-only registrations,
classes that cross through methods only, and the interpreter lock released in calls."""
import ast
import re

import numpy as np
import pytest

import kova

HEADS = [[1, 3, 80, 80, 85], [1, 3, 40, 40, 85], [1, 3, 20, 20, 85]]


def test_classes_expose_no_attributes_or_static_methods():
    for name, cls in vars(kova).items():
        if not isinstance(cls, type) or issubclass(cls, BaseException) or hasattr(cls, "__members__"):
            continue
        for attr, value in vars(cls).items():
            assert not isinstance(value, (property, staticmethod, classmethod)), (name, attr)


def test_detection_records_cross_through_methods():
    post = kova.algo_yolox_post([1, 21, 85], network_w=32, network_h=32)
    out = np.full((1, 21, 85), -20, np.float32)
    out[0, 0, :6] = (2, 2, np.log(2), np.log(2), 1.0, 0.9)
    assert post.push_npy(0, 0, out, 0.5, 0.5, 32, 32, 0, 0, 32, 32) == 0
    (record,), _, _ = post.get_result()
    assert record.class_id() == 0 and record.score() == pytest.approx(0.9)
    assert (record.width(), record.height()) == pytest.approx((record.x2() - record.x1(), record.y2() - record.y1()))
    with pytest.raises(AttributeError):
        record.x1 = 5


def declared_defaults(cls):
    """{parameter: default} of a class's constructor, as the module declares it to Python."""
    signature = cls.__init__.__doc__.splitlines()[0]
    inner = signature[signature.index("(") + 1:signature.rindex(") ->")]
    defaults = {}
    for parameter in re.split(r", (?=\w+: )", inner):
        name, annotation = parameter.split(": ", 1)
        if " = " in annotation:
            defaults[name] = ast.literal_eval(annotation.rsplit(" = ", 1)[1])
    return defaults


def defaults_are(**expected):
    return lambda obj: declared_defaults(type(obj)) == expected


POST_DEFAULTS = dict(network_w=640, network_h=640, max_queue_size=20)
KERNEL_MODULE = "/opt/velmar/libvelmar-current/lib/tpu_module/libtq7310x_kernel_module.so"
TRACKER_DEFAULTS = dict(max_iou_distance=0.7, max_age=30, n_init=3)


# Each call passes every declared name it uses by keyword and leaves the rest to their defaults.
KEYWORD_CALLS = [
    ("tensor from shape: no memory by default",
     lambda h: kova.Tensor(handle=h, shape=[2, 3], dtype=kova.TQ_INT8),
     lambda t: (t.own_sys_data(), t.own_dev_data(), t.dtype()) == (False, False, kova.TQ_INT8)),
    ("tensor from array with flags: device memory by default",
     lambda h: kova.Tensor(handle=h, data=np.zeros(4, np.float32), own_sys_data=True),
     lambda t: (t.own_sys_data(), t.own_dev_data()) == (True, True)),
    ("slice of a tensor",
     lambda h: kova.Tensor(tensor=kova.Tensor(h, np.arange(6, dtype=np.float32).reshape(2, 3)), ranges=[(0, 1), (0, 3)]),
     lambda t: t.shape() == [1, 3]),
    ("view of a tensor",
     lambda h: kova.Tensor(src=kova.Tensor(h, np.zeros(6, np.float32)), shape=[2], offset=4),
     lambda t: t.shape() == [2]),
    ("named tensor pointer: device memory only by default",
     lambda h: kova.CreateTensorPTRWithName(name="x", handle=h, data=np.zeros(3, np.int8)),
     lambda p: (p.get_data().dtype(), p.get_data().own_sys_data(), p.get_data().own_dev_data(),
                kova.ReleaseTensorPtr(p)) == (kova.TQ_INT8, False, True, None)),
    ("base64 decoder: uint8 by default",
     lambda h: kova.base64_decode_asarray(handle=h, encode_arr_bytes=kova.base64_encode(h, b"abc")),
     lambda a: a.dtype == np.uint8 and a.tolist() == [97, 98, 99]),
    ("image from a buffer: 1N_BYTE by default",
     lambda h: kova.TQImage(handle=h, buffer=np.arange(8, dtype=np.uint8), h=2, w=4, format=kova.FORMAT_GRAY),
     lambda i: (i.height(), i.width(), i.dtype()) == (2, 4, kova.DATA_TYPE_EXT_1N_BYTE)),
    ("rotated NMS",
     lambda h: kova.nms_rotated(boxes=[[5, 5, 4, 4, 0], [5, 5, 4, 4, 0.1]], scores=[0.5, 0.9], threshold=0.5),
     lambda kept: kept == [1]),
    ("one-output post-processor",
     lambda h: kova.algo_yolov5_post_1output(shape=[1, 10, 85], network_w=320, network_h=320, max_queue_size=4,
                                             input_use_multiclass_nms=False, agnostic=True),
     defaults_are(**POST_DEFAULTS, input_use_multiclass_nms=True, agnostic=False)),
    ("one-output post-processor, anchor free",
     lambda h: kova.algo_yolov8_post_1output_async(shape=[1, 84, 10], input_use_multiclass_nms=False, agnostic=True),
     defaults_are(**POST_DEFAULTS, input_use_multiclass_nms=True, agnostic=False)),
    ("three-head post-processor",
     lambda h: kova.algo_yolov5_post_3output(shape=HEADS, max_queue_size=4, input_use_multiclass_nms=False,
                                             agnostic=True),
     defaults_are(**POST_DEFAULTS, input_use_multiclass_nms=True, agnostic=False)),
    ("three-head post-processor, host decode",
     lambda h: kova.algo_yolov5_post_cpu_opt_async(shape=HEADS, use_multiclass_nms=False),
     defaults_are(**POST_DEFAULTS, use_multiclass_nms=True)),
    ("synchronous three-head post-processor",
     lambda h: kova.algo_yolov5_post_cpu_opt(shapes=HEADS, network_w=640, network_h=640),
     defaults_are(network_w=640, network_h=640)),
    ("SORT controller",
     lambda h: kova.sort_tracker_controller(max_iou_distance=0.5, max_age=10, n_init=1),
     lambda c: c.process([]) == []),
    ("asynchronous SORT controller",
     lambda h: kova.sort_tracker_controller_async(n_init=1, input_queue_size=2, result_queue_size=2),
     defaults_are(**TRACKER_DEFAULTS, input_queue_size=10, result_queue_size=10)),
    ("DeepSORT controller",
     lambda h: kova.deepsort_tracker_controller(max_cosine_distance=0.2, nn_budget=10, k_feature_dim=4, n_init=1),
     defaults_are(**TRACKER_DEFAULTS)),
    ("asynchronous DeepSORT controller",
     lambda h: kova.deepsort_tracker_controller_async(max_cosine_distance=0.2, nn_budget=10, k_feature_dim=4,
                                                      queue_size=2),
     defaults_are(**TRACKER_DEFAULTS, queue_size=10)),
    ("ByteTrack controller",
     lambda h: kova.bytetrack_tracker_controller(frame_rate=25, track_buffer=10),
     lambda c: c.process([]) == []),
    ("kernel YOLOv5 decoder",
     lambda h: kova.tpu_kernel_api_yolov5_detect_out(device_id=0, shapes=[[1, 255, g, g] for g in (80, 40, 20)],
                                                     network_w=640, network_h=640,
                                                     module_file="any.so"),
     defaults_are(network_w=640, network_h=640, module_file=KERNEL_MODULE)),
    ("kernel part NMS",
     lambda h: kova.tpu_kernel_api_openpose_part_nms(device_id=0, network_c=19),
     lambda p: p.reset_network_c(18) == 0),
    ("kernel YOLOv5 without decode",
     lambda h: kova.tpu_kernel_api_yolov5_out_without_decode(device_id=0, shapes=[1, 50, 85]),
     defaults_are(network_w=640, network_h=640, module_file=KERNEL_MODULE)),
]


@pytest.mark.parametrize("call, check", [c[1:] for c in KEYWORD_CALLS], ids=[c[0] for c in KEYWORD_CALLS])
def test_keyword_names_and_defaults(handle, call, check):
    assert check(call(handle))


def test_dump_data_writes_text_by_default(handle, tmp_path):
    path = tmp_path / "t.txt"
    kova.Tensor(handle, np.array([1.5, 2.5], np.float32)).dump_data(file_name=str(path))
    assert "1.5" in path.read_text()


# Registrations that declare no argument names: every overload shows only argN parameters.
POSITIONAL = [
    (kova, "get_board_temp"), (kova, "set_loglevel"), (kova, "ReleaseTensorPtr"), (kova, "base64_encode"),
    (kova, "base64_encode_array"), (kova.Handle, "__init__"), (kova.Engine, "__init__"), (kova.Engine, "load"),
    (kova.Engine, "get_input_shape"), (kova.Tensor, "reshape"), (kova.Tensor, "update_data"),
    (kova.Tensor, "sync_s2d"), (kova.Tensor, "__getitem__"), (kova.MultiEngine, "process"),
    (kova.Perf, "PushTensor"), (kova.Engine, "set_io_mode"), (kova.PaddingAtrr, "__init__"),
    (kova.PaddingAtrr, "set_r"), (kova.TQImageArray4D, "__init__"), (kova.TQImageArray4D, "__setitem__"),
    (kova.TQImageArray4D, "copy_from"), (kova.algo_yolov8_post_1output_async, "push_data"),
    (kova.algo_yolov8_post_cpu_opt_1output_async, "push_data"), (kova.algo_yolox_post, "push_data"),
    (kova.algo_yolov5_post_1output, "push_npy"), (kova.algo_yolov5_post_3output, "reset_anchors"),
    (kova.algo_yolov5_post_cpu_opt, "process"), (kova.algo_yolov8_seg_post_tpu_opt, "process"),
    (kova.sort_tracker_controller, "process"), (kova.deepsort_tracker_controller_async, "push_data"),
    (kova.tpu_kernel_api_openpose_part_nms, "process"), (kova.tpu_kernel_api_yolov5_out_without_decode, "process"),
]


@pytest.mark.parametrize("owner, name", POSITIONAL, ids=[f"{getattr(o, '__name__', 'kova')}.{n}" for o, n in POSITIONAL])
def test_positional_only_registrations(owner, name):
    doc = getattr(owner, name).__doc__.splitlines()
    signatures = [line for line in doc if re.match(r"(\d+\. )?" + name + r"\(self|(\d+\. )?" + name + r"\(arg", line)]
    assert signatures
    for signature in signatures:
        params = re.findall(r"(?:\(|, )(\w+): ", signature)
        assert params and all(p == "self" or re.fullmatch(r"arg\d+", p) for p in params), signature


# A call that releases the interpreter lock through the binding's guard, and one that releases it
# inside its own work.
LOCK_RELEASING_CALLS = {
    "guarded": "pipeline = kova.ImagePreProcess(1, kova.TQ_RESIZE_TPU_NEAREST)\n"
               "call = lambda: pipeline.PushImage(0, 0, kova.TQImage())",
    "inside": "image = kova.TQImage(kova.Handle(0), np.zeros((3, 2, 2), np.uint8), 2, 2, kova.FORMAT_BGR_PLANAR)\n"
              "call = image.asnumpy",
}


@pytest.mark.parametrize("setup", list(LOCK_RELEASING_CALLS.values()), ids=list(LOCK_RELEASING_CALLS))
def test_daemon_threads_inside_calls_let_the_interpreter_exit(run_python, setup):
    # The interpreter ends daemon threads that take the lock back while it exits; that must not
    # abort the process.
    result = run_python("import threading, time\nimport numpy as np\nimport kova\n" + setup + """

def forever():
    while True:
        call()

for _ in range(4):
    threading.Thread(target=forever, daemon=True).start()
time.sleep(0.1)
""", check=False)
    assert result.returncode == 0 and "terminate" not in result.stderr, result.stderr
