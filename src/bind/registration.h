#pragma once

#include <pybind11/pybind11.h>

namespace kova::bind {

namespace py = pybind11;

// The module's registration steps, in the order the module registers them.
// Each step lives with its own area; order is observable (overload order,
// namespace order), so steps are only ever filled, never reordered.
void register_module_attributes(py::module_& m);     //  1 __version__, __doc__
void register_module_functions(py::module_& m);      //  2 device queries, switches, tools
void register_exceptions(py::module_& m);            //  3 the ten exception classes
void register_set_loglevel(py::module_& m);          //  4
void register_enums(py::module_& m);                 //  5 Dtype, IOMode, LogLevel, tqcv_resize_algorithm
void register_core_classes(py::module_& m);          //  6 Handle, Tensor, Engine
void register_codec_classes(py::module_& m);         //  7 Frame, DecoderStatus, Decoder, Encoder
void register_image_classes(py::module_& m);         //  8 Format, ImgDtype, tq_image, TQImage
void register_image_arrays(py::module_& m);          //  9 TQImageArray2D ... 256D
void register_padding_and_tqcv(py::module_& m);      // 10 PaddingAtrr, Tqcv
void register_tqcv_array_overloads(py::module_& m);  // 11
void register_base64(py::module_& m);                // 12
void register_raw_stream_decoder(py::module_& m);    // 13 Decoder_RawStream
void register_multi_engine(py::module_& m);          // 14 MultiEngine
void register_pipelines(py::module_& m);             // 15 MultiDecoder, kova_resize_type, pre-processing
void register_postprocessors(py::module_& m);        // 16
void register_trackers(py::module_& m);              // 17
void register_tensor_with_name(py::module_& m);      // 18 TensorPTRWithName, ReleaseTensorPtr
void register_tensor_with_name_factories(py::module_& m);  // 19 CreateTensorPTRWithName
void register_tpu_kernels(py::module_& m);           // 20
void register_perf(py::module_& m);                  // 21 Perf
void register_decoder_images(py::module_& m);        // 22 DecoderImages
void register_argmax_argmin(py::module_& m);         // 23
void register_nms_rotated(py::module_& m);           // 24

// Step 2 is shared by several areas; each adds its functions in this order.
void register_device_query_functions(py::module_& m);
void register_switch_functions(py::module_& m);
void register_tool_functions(py::module_& m);

// Step 10: PaddingAtrr, then Tqcv.
void register_padding_atrr(py::module_& m);
void register_tqcv(py::module_& m);

// Step 7: Frame, DecoderStatus, Decoder, then Encoder.
void register_decoder_classes(py::module_& m);
void register_encoder_class(py::module_& m);

// Step 6 likewise.
void register_handle(py::module_& m);
void register_tensor(py::module_& m);
void register_engine(py::module_& m);

}  // namespace kova::bind
