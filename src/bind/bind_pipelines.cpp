/*
 * Exposes the multi-channel decoder, the two batching image preprocessors and the resize-mode enum
 * as Python classes. Each class is held by a unique_ptr with DeleteWithoutGil as its deleter, so
 * pybind11 destroys the object through that deleter. Methods registered with release() run their
 * whole C++ call under a GilRelease guard; the others keep the interpreter lock throughout. The
 * decoder's image-filling read overloads go through read_into instead. register_pipelines is the
 * single entry point and runs the four registrations in a fixed order.
 */
#include <pybind11/stl.h>

#include "bind/delete_without_gil.h"
#include "bind/enum_helpers.h"
#include "bind/registration.h"
#include "cvwrapper/engine_image_preprocess.h"
#include "cvwrapper/image_preprocess.h"
#include "cvwrapper/multi_decoder.h"
#include "internal/gil_release.h"

namespace kova::bind {

namespace {

using release = py::call_guard<detail::GilRelease>;

// Holder type for the bound classes: when the last Python reference goes, pybind11 destroys the
// object with DeleteWithoutGil<T> rather than with the default delete.
template <typename T>
using Threaded = std::unique_ptr<T, DeleteWithoutGil<T>>;

// A channel's frame is waited for without the interpreter lock and handed to the caller's image
// with it, so that threads reading into one image object take turns instead of writing it at once.
template <typename Image, int (MultiDecoder::*Read)(int, Image&, int)>
int read_into(MultiDecoder& decoder, int channel_idx, Image& image, int read_mode) {
    // The decoder fills a local frame that no Python thread can reach, so the caller's image is
    // never seen half-written.
    Image frame{};
    int ret = 0;
    {
        // The guard's scope ends before the image is touched, so the assignment below runs with
        // the lock held again.
        detail::GilRelease unlocked;
        ret = (decoder.*Read)(channel_idx, frame, read_mode);
    }
    // Only a zero status replaces the caller's image. For example, ret = -1 leaves the image
    // holding whatever frame it had before, and the status is returned as is.
    if (ret == 0) image = std::move(frame);
    return ret;
}

// Constructor defaults are queue_size 10, tpu_id 0 and discard_mode 0. Channel add, delete and
// reconnect calls drop the lock, while getters and flag setters keep it.
void register_multi_decoder(py::module_& m) {
    // pybind11 tries overloads in the order they are defined, so each read and read_ form that
    // takes an image comes first. A call read(0) gives no image, fails that form and falls through
    // to read(int), which runs without the lock.
    py::class_<MultiDecoder, Threaded<MultiDecoder>>(m, "MultiDecoder")
        .def(py::init<int, int, int>(), py::arg("queue_size") = 10, py::arg("tpu_id") = 0,
             py::arg("discard_mode") = 0)
        .def("set_read_timeout", &MultiDecoder::set_read_timeout)
        .def("del_channel", &MultiDecoder::del_channel, release())
        .def("clear_queue", &MultiDecoder::clear_queue)
        .def("get_channel_fps", &MultiDecoder::get_channel_fps)
        .def("reconnect", &MultiDecoder::reconnect, release())
        .def("get_frame_shape", &MultiDecoder::get_frame_shape)
        .def("set_local_flag", &MultiDecoder::set_local_flag)
        .def("get_drop_num", &MultiDecoder::get_drop_num)
        .def("reset_drop_num", &MultiDecoder::reset_drop_num)
        .def("add_channel", py::overload_cast<const std::string&, int>(&MultiDecoder::add_channel),
             py::arg("file_path"), py::arg("frame_skip_num") = 0, release())
        .def("add_channel", py::overload_cast<const std::string&, int, int>(&MultiDecoder::add_channel),
             py::arg("file_path"), py::arg("frame_skip_num"), py::arg("loop_num"), release())
        .def("get_channel_status", &MultiDecoder::get_channel_status)
        .def("is_channel_eof", &MultiDecoder::is_channel_eof)
        .def("read", &read_into<TQImage, &MultiDecoder::read>, py::arg("channel_idx"), py::arg("image"),
             py::arg("read_mode") = 0)
        .def("read", py::overload_cast<int>(&MultiDecoder::read), release())
        .def("read_", &read_into<tq_image, &MultiDecoder::read_>, py::arg("channel_idx"), py::arg("image"),
             py::arg("read_mode") = 0)
        .def("read_", py::overload_cast<int>(&MultiDecoder::read_), release());
}

// Each of the eight Python names maps to the C++ constant with the same spelling.
void register_resize_type(py::module_& m) {
    register_enum<kova_resize_type>(m, "kova_resize_type",
                                    {{"TQ_RESIZE_VPP_NEAREST", TQ_RESIZE_VPP_NEAREST},
                                     {"TQ_RESIZE_TPU_NEAREST", TQ_RESIZE_TPU_NEAREST},
                                     {"TQ_RESIZE_TPU_LINEAR", TQ_RESIZE_TPU_LINEAR},
                                     {"TQ_RESIZE_TPU_BICUBIC", TQ_RESIZE_TPU_BICUBIC},
                                     {"TQ_PADDING_VPP_NEAREST", TQ_PADDING_VPP_NEAREST},
                                     {"TQ_PADDING_TPU_NEAREST", TQ_PADDING_TPU_NEAREST},
                                     {"TQ_PADDING_TPU_LINEAR", TQ_PADDING_TPU_LINEAR},
                                     {"TQ_PADDING_TPU_BICUBIC", TQ_PADDING_TPU_BICUBIC}});
}

// PushImage and GetBatchData drop the lock, so a Python thread blocked on a queue does not stall
// other threads. Every padding channel defaults to 114, and the keyword order is b, g, r.
void register_image_preprocess(py::module_& m) {
    py::class_<ImagePreProcess, Threaded<ImagePreProcess>>(m, "ImagePreProcess")
        .def(py::init<int, kova_resize_type, int, int, int, bool>(), py::arg("batch_size"), py::arg("resize_mode"),
             py::arg("tpu_id") = 0, py::arg("queue_in_size") = 20, py::arg("queue_out_size") = 20,
             py::arg("use_mat_flag") = false)
        .def("SetResizeImageAtrr", &ImagePreProcess::SetResizeImageAtrr)
        .def("SetPaddingAtrr", &ImagePreProcess::SetPaddingAtrr, py::arg("padding_b") = 114,
             py::arg("padding_g") = 114, py::arg("padding_r") = 114, py::arg("align") = 0)
        .def("SetConvertAtrr", &ImagePreProcess::SetConvertAtrr)
        .def("PushImage", &ImagePreProcess::PushImage, release())
        .def("GetBatchData", &ImagePreProcess::GetBatchData, release())
        .def("set_print_flag", &ImagePreProcess::set_print_flag)
        .def("exhausted", &ImagePreProcess::exhausted)
        .def("get_exhausted_flag", &ImagePreProcess::get_exhausted_flag);
}

// The Python name GetBatchData maps to GetBatchData_py, with need_d2s defaulting to true; it and
// InitImagePreProcess run without the lock. The two numpy getters keep the lock. core_list
// defaults to an empty vector.
void register_engine_image_preprocess(py::module_& m) {
    py::class_<EngineImagePreProcess, Threaded<EngineImagePreProcess>>(m, "EngineImagePreProcess")
        .def(py::init<const std::string&, int, bool, std::vector<int>>(), py::arg("tqmodel_path"), py::arg("tpu_id"),
             py::arg("use_mat_output") = false, py::arg("core_list") = std::vector<int>{})
        .def("InitImagePreProcess", &EngineImagePreProcess::InitImagePreProcess, py::arg("resize_mode"),
             py::arg("bgr2rgb") = false, py::arg("queue_in_size") = 20, py::arg("queue_out_size") = 20, release())
        .def("SetPaddingAtrr", &EngineImagePreProcess::SetPaddingAtrr, py::arg("padding_b") = 114,
             py::arg("padding_g") = 114, py::arg("padding_r") = 114, py::arg("align") = 0)
        .def("SetConvertAtrr", &EngineImagePreProcess::SetConvertAtrr)
        .def("PushImage", &EngineImagePreProcess::PushImage, release())
        .def("GetBatchData", &EngineImagePreProcess::GetBatchData_py, py::arg("need_d2s") = true, release())
        .def("GetBatchData_Npy", &EngineImagePreProcess::GetBatchData_Npy)
        .def("GetBatchData_Npy2", &EngineImagePreProcess::GetBatchData_Npy2)
        .def("get_graph_name", &EngineImagePreProcess::get_graph_name)
        .def("get_input_width", &EngineImagePreProcess::get_input_width)
        .def("get_input_height", &EngineImagePreProcess::get_input_height)
        .def("get_output_names", &EngineImagePreProcess::get_output_names)
        .def("get_output_shape", &EngineImagePreProcess::get_output_shape)
        .def("exhausted", &EngineImagePreProcess::exhausted)
        .def("get_exhausted_flag", &EngineImagePreProcess::get_exhausted_flag);
}

}  // namespace

// Registers the decoder, the enum, ImagePreProcess and EngineImagePreProcess in that order.
void register_pipelines(py::module_& m) {
    register_multi_decoder(m);
    register_resize_type(m);
    register_image_preprocess(m);
    register_engine_image_preprocess(m);
}

}  // namespace kova::bind
