import re

import pytest

import kova

# Public names in registration order; each area adds its names at its step.
EXPECTED_NAMES = [
    # 2 module functions
    "get_board_temp", "get_chip_temp", "get_dev_stat", "get_available_tpu_num", "get_tpu_util", "get_vpu_util",
    "get_vpp_util",
    "set_print_flag", "set_dump_io_flag", "set_decoder_env", "_dryrun", "_perf",
    # 3 exceptions
    "MemoryError", "NotSupport", "DataTypeError", "KovaDeviceError", "KovaTensorError",
    "KovaEngineError", "KovaTQImageError", "KovaDecoderError", "KovaEncoderError", "KovaUnknownError",
    # 4
    "set_loglevel",
    # 5 enumerations with their exported members
    "Dtype", "TQ_FLOAT32", "TQ_INT8", "TQ_UINT8", "TQ_FLOAT16", "TQ_BFLOAT16", "TQ_INT32", "TQ_UINT32",
    "TQ_INT16", "TQ_UINT16",
    "IOMode", "SYSI", "SYSO", "SYSIO", "DEVIO",
    "LogLevel", "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL", "OFF",
    "tqcv_resize_algorithm", "TQCV_INTER_NEAREST", "TQCV_INTER_LINEAR", "TQCV_INTER_BICUBIC",
    # 6 core classes
    "Handle", "Tensor", "Engine",
    # 7 codec classes
    "Frame", "DecoderStatus", "NONE", "OPENED", "CLOSED", "STATUS_MAX", "Decoder",
    "Encoder",
    # 8 image enumerations with their exported members, descriptor and image classes
    "Format", "FORMAT_YUV420P", "FORMAT_YUV422P", "FORMAT_YUV444P", "FORMAT_NV12", "FORMAT_NV21", "FORMAT_NV16",
    "FORMAT_NV61", "FORMAT_NV24", "FORMAT_RGB_PLANAR", "FORMAT_BGR_PLANAR", "FORMAT_RGB_PACKED",
    "FORMAT_BGR_PACKED", "FORMAT_RGBP_SEPARATE", "FORMAT_BGRP_SEPARATE", "FORMAT_GRAY", "FORMAT_COMPRESSED",
    "FORMAT_ARGB_PACKED", "FORMAT_ABGR_PACKED",
    "ImgDtype", "DATA_TYPE_EXT_FLOAT32", "DATA_TYPE_EXT_1N_BYTE", "DATA_TYPE_EXT_1N_BYTE_SIGNED",
    "DATA_TYPE_EXT_4N_BYTE", "DATA_TYPE_EXT_4N_BYTE_SIGNED",
    "tq_image", "TQImage",
    # 9 image arrays
    "TQImageArray2D", "TQImageArray3D", "TQImageArray4D", "TQImageArray8D", "TQImageArray16D",
    "TQImageArray32D", "TQImageArray64D", "TQImageArray128D", "TQImageArray256D",
    # 10
    "PaddingAtrr", "Tqcv",
    # 12
    "base64_encode", "base64_decode", "base64_encode_array", "base64_decode_asarray",
    # 13
    "Decoder_RawStream",
    # 14
    "MultiEngine",
    # 15 multi-channel decoder, resize modes with their exported members, pre-processing pipelines
    "MultiDecoder", "kova_resize_type", "TQ_RESIZE_VPP_NEAREST", "TQ_RESIZE_TPU_NEAREST", "TQ_RESIZE_TPU_LINEAR",
    "TQ_RESIZE_TPU_BICUBIC", "TQ_PADDING_VPP_NEAREST", "TQ_PADDING_TPU_NEAREST", "TQ_PADDING_TPU_LINEAR",
    "TQ_PADDING_TPU_BICUBIC", "ImagePreProcess", "EngineImagePreProcess",
    # 16 post-processors, after the record type their results hold
    "DeteObjRect", "algo_yolov5_post_1output", "algo_yolov8_post_1output_async",
    "algo_yolov8_post_cpu_opt_1output_async", "algo_yolov5_post_3output", "algo_yolov5_post_cpu_opt_async",
    "algo_yolox_post", "algo_yolov5_post_cpu_opt", "algo_yolov8_seg_post_tpu_opt",
    # 17 tracker controllers
    "sort_tracker_controller", "sort_tracker_controller_async", "deepsort_tracker_controller",
    "deepsort_tracker_controller_async", "bytetrack_tracker_controller",
    # 18, 19
    "TensorPTRWithName", "ReleaseTensorPtr",
    "CreateTensorPTRWithName",
    # 20 TPU-kernel post-processors
    "tpu_kernel_api_yolov5_detect_out", "tpu_kernel_api_openpose_part_nms", "tpu_kernel_api_yolov5_out_without_decode",
    # 21
    "Perf",
    # 22
    "DecoderImages",
    # 23
    "argmax", "argmin",
    # 24
    "nms_rotated",
]


def test_public_names_in_registration_order():
    names = [n for n in vars(kova) if not n.startswith("__")]
    assert names == EXPECTED_NAMES


def test_module_attributes():
    assert kova.__doc__ == "velmar inference module"
    assert re.fullmatch(r"master\(\d{8}_\d{6}\)", kova.__version__)


EXCEPTIONS = ["MemoryError", "NotSupport", "DataTypeError", "KovaDeviceError", "KovaTensorError",
              "KovaEngineError", "KovaTQImageError", "KovaDecoderError", "KovaEncoderError", "KovaUnknownError"]


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exception_classes_derive_from_exception(name):
    cls = getattr(kova, name)
    assert cls.__bases__ == (Exception,)
    assert not issubclass(cls, RuntimeError)


def test_module_memory_error_is_not_builtin():
    assert kova.MemoryError is not MemoryError
    assert not issubclass(kova.MemoryError, MemoryError)


@pytest.mark.parametrize(
    "enum, members",
    [
        ("Dtype", [("TQ_FLOAT32", 0), ("TQ_INT8", 2), ("TQ_UINT8", 3), ("TQ_FLOAT16", 1), ("TQ_BFLOAT16", 8),
                   ("TQ_INT32", 6), ("TQ_UINT32", 7), ("TQ_INT16", 4), ("TQ_UINT16", 5)]),
        ("IOMode", [("SYSI", 0), ("SYSO", 1), ("SYSIO", 2), ("DEVIO", 3)]),
        ("LogLevel", [("TRACE", 0), ("DEBUG", 1), ("INFO", 2), ("WARN", 3), ("ERROR", 4), ("CRITICAL", 5),
                      ("OFF", 6)]),
        ("tqcv_resize_algorithm", [("TQCV_INTER_NEAREST", 0), ("TQCV_INTER_LINEAR", 1),
                                   ("TQCV_INTER_BICUBIC", 2)]),
    ],
)
def test_enumerations(enum, members):
    cls = getattr(kova, enum)
    assert [(name, int(value)) for name, value in cls.__members__.items()] == members
    for name, value in members:
        member = getattr(kova, name)
        assert member is getattr(cls, name)
        assert member == value and hash(member) == hash(value)


def test_enumerations_are_not_arithmetic():
    with pytest.raises(TypeError):
        kova.SYSI | kova.SYSO
    with pytest.raises(TypeError):
        kova.SYSI < kova.SYSO


def test_enum_parameter_refuses_plain_integer():
    with pytest.raises(TypeError):
        kova.set_loglevel(2)
    assert kova.set_loglevel(kova.OFF) == 0
    kova.set_loglevel(kova.INFO)
