/*
 * Exposes the image descriptor, the owning image class and their format enums to Python. A TQImage
 * built from a descriptor either takes it as is or, when another object still releases that
 * descriptor's memory, gets a separate descriptor over the same device planes. In both cases
 * keep_alive holds the source's Python object for as long as the image lives. data() returns a
 * descriptor copy that likewise keeps its image alive.
 */
#include <tq/tqcv.h>

#include <array>
#include <vector>

#include <pybind11/stl.h>

#include "bind/enum_helpers.h"
#include "bind/registration.h"
#include "image/descriptor.h"
#include "image/image_slots.h"
#include "cvwrapper/tqimage.h"
#include "kova/handle.h"
#include "kova/status.h"

namespace kova::bind {

namespace {

// A descriptor object linked to its owner (an image's data() copy, an array's slot) names
// memory and a private part that the owner still releases; taking it over would release them
// twice. Such descriptors get a view: a descriptor of its own over the same planes.
bool names_owned_memory(const tq_image& descriptor) {
    // Finds the Python wrapper registered at this exact C++ address. has_patients is set on a
    // wrapper whose keep_alive pins another object, as with a data() copy or an array item. A
    // descriptor with no wrapper counts as not owned.
    py::handle self = py::detail::get_object_handle(&descriptor, py::detail::get_type_info(typeid(tq_image)));
    return self && reinterpret_cast<py::detail::instance*>(self.ptr())->has_patients;
}

// Creates a new image on the source's device with the same height, width, format, dtype and
// strides. It then attaches the source's device memory, so both descriptors name the same planes.
TQImage view_of(const tq_image& source) {
    // The getters below are called on a local copy, which can be passed by non-const pointer.
    tq_image src = source;
    Handle device(tq_image_get_handle(&src));
    auto strides = descriptor_strides(src);
    TQImage view;
    view.create(device, src.height, src.width, src.image_format, src.data_type, strides.data());
    std::array<tq_mem_desc_t, kMaxPlanes> planes{};
    // The attach is tried only when reading the planes returns 0. A nonzero attach result raises
    // KovaTQImageError.
    if (tq_image_get_device_mem(src, planes.data()) == 0 && tq_image_attach(view.data(), planes.data()) != 0)
        throw KovaTQImageError("tqcv api fail");
    return view;
}

// Only a created descriptor that another object still owns gets a view. Any other descriptor is
// passed to the TQImage(tq_image&) constructor.
TQImage image_from_descriptor(tq_image& img) {
    if (descriptor_created(img) && names_owned_memory(img)) return view_of(img);
    return TQImage(img);
}

void register_image_enums(py::module_& m) {
    // Format and ImgDtype supply the format and dtype arguments of the TQImage and image-array
    // constructors.
    register_enum<tq_image_format_ext>(m, "Format",
                                       {{"FORMAT_YUV420P", FORMAT_YUV420P},
                                        {"FORMAT_YUV422P", FORMAT_YUV422P},
                                        {"FORMAT_YUV444P", FORMAT_YUV444P},
                                        {"FORMAT_NV12", FORMAT_NV12},
                                        {"FORMAT_NV21", FORMAT_NV21},
                                        {"FORMAT_NV16", FORMAT_NV16},
                                        {"FORMAT_NV61", FORMAT_NV61},
                                        {"FORMAT_NV24", FORMAT_NV24},
                                        {"FORMAT_RGB_PLANAR", FORMAT_RGB_PLANAR},
                                        {"FORMAT_BGR_PLANAR", FORMAT_BGR_PLANAR},
                                        {"FORMAT_RGB_PACKED", FORMAT_RGB_PACKED},
                                        {"FORMAT_BGR_PACKED", FORMAT_BGR_PACKED},
                                        {"FORMAT_RGBP_SEPARATE", FORMAT_RGBP_SEPARATE},
                                        {"FORMAT_BGRP_SEPARATE", FORMAT_BGRP_SEPARATE},
                                        {"FORMAT_GRAY", FORMAT_GRAY},
                                        {"FORMAT_COMPRESSED", FORMAT_COMPRESSED},
                                        {"FORMAT_ARGB_PACKED", FORMAT_ARGB_PACKED},
                                        {"FORMAT_ABGR_PACKED", FORMAT_ABGR_PACKED}});
    register_enum<tq_image_data_format_ext>(m, "ImgDtype",
                                            {{"DATA_TYPE_EXT_FLOAT32", DATA_TYPE_EXT_FLOAT32},
                                             {"DATA_TYPE_EXT_1N_BYTE", DATA_TYPE_EXT_1N_BYTE},
                                             {"DATA_TYPE_EXT_1N_BYTE_SIGNED", DATA_TYPE_EXT_1N_BYTE_SIGNED},
                                             {"DATA_TYPE_EXT_4N_BYTE", DATA_TYPE_EXT_4N_BYTE},
                                             {"DATA_TYPE_EXT_4N_BYTE_SIGNED", DATA_TYPE_EXT_4N_BYTE_SIGNED}});
}

void register_descriptor(py::module_& m) {
    // The descriptor class has no Python constructor. Instances come from TQImage.data() and from
    // image-array items.
    py::class_<tq_image>(m, "tq_image")
        .def("width", [](const tq_image& img) { return img.width; })
        .def("height", [](const tq_image& img) { return img.height; })
        .def("format", [](const tq_image& img) { return img.image_format; })
        .def("dtype", [](const tq_image& img) { return img.data_type; });
}

void register_tqimage(py::module_& m) {
    // The buffer form takes optional strides, empty by default, and an offset that defaults to 0.
    py::class_<TQImage>(m, "TQImage")
        .def(py::init<>())
        // Whatever owns the descriptor's memory stays alive with the image.
        .def(py::init(&image_from_descriptor), py::keep_alive<1, 2>())
        .def(py::init<Handle&, int, int, tq_image_format_ext, tq_image_data_format_ext>())
        .def(py::init<Handle&, py::buffer&, int, int, tq_image_format_ext, tq_image_data_format_ext,
                      std::vector<int>, size_t>(),
             py::arg("handle"), py::arg("buffer"), py::arg("h"), py::arg("w"), py::arg("format"),
             py::arg("dtype") = DATA_TYPE_EXT_1N_BYTE, py::arg("strides") = std::vector<int>{},
             py::arg("offset") = 0)
        .def("width", &TQImage::width)
        .def("height", &TQImage::height)
        .def("format", &TQImage::format)
        .def("dtype", &TQImage::dtype)
        // The copy names this image's memory, so it keeps the image alive.
        .def("data", [](const TQImage& self) { return self.data(); }, py::keep_alive<0, 1>())
        .def("asmat", &TQImage::asmat)
        .def("get_plane_num", &TQImage::get_plane_num)
        .def("need_to_free", &TQImage::need_to_free)
        .def("empty_check", &TQImage::empty_check)
        .def("get_device_id", &TQImage::get_device_id)
        .def("get_handle", &TQImage::get_handle)
        .def("align", &TQImage::align)
        .def("check_align", &TQImage::check_align)
        .def("unalign", &TQImage::unalign)
        .def("check_contiguous_memory", &TQImage::check_contiguous_memory)
        .def("asnumpy", &TQImage::asnumpy)
        .def("get_pts_dts", &TQImage::get_pts_dts);
}

}  // namespace

void register_image_classes(py::module_& m) {
    register_image_enums(m);
    register_descriptor(m);
    register_tqimage(m);
}

}  // namespace kova::bind
