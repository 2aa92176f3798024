// Class Tqcv: its single-image and numpy methods, in the method order of the class.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "bind/keep_source.h"
#include "bind/registration.h"
#include "bind/tqcv_rows.h"
#include "cvwrapper/tqcv.h"

namespace kova::bind {

namespace {

// Converting between tensors and images aliases memory: the result keeps its source alive.
void add_interop_rows(py::class_<Tqcv>& cls) {
    // The first overload writes into the caller's tensor, and the second returns a new one.
    cls.def("tq_image_to_tensor",
            [](Tqcv& self, TQImage& image, Tensor& tensor) {
                // If the conversion throws, keep_source below is never reached, so no link is
                // made.
                self.tq_image_to_tensor(image, tensor);
                keep_source(tensor, image);
            })
        .def("tq_image_to_tensor",
             [](Tqcv& self, TQImage& image) { return keeping_source(self.tq_image_to_tensor(image), image); })
        .def(
            "tensor_to_tq_image",
            [](Tqcv& self, Tensor& tensor, TQImage& img, bool bgr2rgb, std::string layout) {
                // layout defaults to "nchw" and bgr2rgb to false.
                self.tensor_to_tq_image(tensor, img, bgr2rgb, layout);
                // The image now aliases the tensor's memory, so it keeps the tensor alive.
                keep_source(img, tensor);
            },
            py::arg("tensor"), py::arg("img"), py::arg("bgr2rgb") = false, py::arg("layout") = "nchw")
        .def(
            "tensor_to_tq_image",
            [](Tqcv& self, Tensor& tensor, TQImage& img, tq_image_format_ext format) {
                // Same as above, but the pixel format is given directly instead of derived from
                // bgr2rgb and layout.
                self.tensor_to_tq_image(tensor, img, format);
                keep_source(img, tensor);
            },
            py::arg("tensor"), py::arg("img"), py::arg("format"))
        .def(
            "tensor_to_tq_image",
            [](Tqcv& self, Tensor& tensor, bool bgr2rgb, std::string layout) {
                // The forms without an image parameter return a new image. A call with only a
                // tensor cannot match the two forms above, which need img.
                return keeping_source(self.tensor_to_tq_image(tensor, bgr2rgb, layout), tensor);
            },
            py::arg("tensor"), py::arg("bgr2rgb") = false, py::arg("layout") = "nchw")
        .def(
            "tensor_to_tq_image",
            [](Tqcv& self, Tensor& tensor, tq_image_format_ext format) {
                // The returned image carries a reference to its tensor.
                return keeping_source(self.tensor_to_tq_image(tensor, format), tensor);
            },
            py::arg("tensor"), py::arg("format"));
}

// Every resize_alg parameter defaults to kNearest. Each static_cast picks one Tqcv overload by
// signature; the first type given to Method is that overload's return type.
void add_resize_rows(py::class_<Tqcv>& cls) {
    // The crop box is given by origin and size, then the result is scaled to resize_w by resize_h.
    cls.def("crop_and_resize",
            static_cast<Method<TQImage, TQImage&, int, int, int, int, int, int, tqcv_resize_algorithm>>(&Tqcv::crop_and_resize),
            py::arg("input"), py::arg("crop_x0"), py::arg("crop_y0"), py::arg("crop_w"), py::arg("crop_h"),
            py::arg("resize_w"), py::arg("resize_h"), py::arg("resize_alg") = kNearest)
        .def("crop", static_cast<Method<TQImage, TQImage&, int, int, int, int>>(&Tqcv::crop))
        .def("crop", static_cast<Method<std::vector<TQImage>, TQImage&, std::vector<std::vector<int>>>>(&Tqcv::crop))
        .def("resize", static_cast<Method<TQImage, TQImage&, int, int, tqcv_resize_algorithm>>(&Tqcv::resize), py::arg("input"),
             py::arg("resize_w"), py::arg("resize_h"), py::arg("resize_alg") = kNearest)
        .def("vpp_crop_and_resize",
             static_cast<Method<TQImage, TQImage&, int, int, int, int, int, int, tqcv_resize_algorithm>>(&Tqcv::vpp_crop_and_resize),
             py::arg("input"), py::arg("crop_x0"), py::arg("crop_y0"), py::arg("crop_w"), py::arg("crop_h"),
             py::arg("resize_w"), py::arg("resize_h"), py::arg("resize_alg") = kNearest)
        .def("vpp_crop", static_cast<Method<TQImage, TQImage&, int, int, int, int>>(&Tqcv::vpp_crop))
        .def("vpp_resize", static_cast<Method<TQImage, TQImage&, int, int, tqcv_resize_algorithm>>(&Tqcv::vpp_resize),
             py::arg("input"), py::arg("resize_w"), py::arg("resize_h"), py::arg("resize_alg") = kNearest)
        .def("vpp_resize", static_cast<Method<int, TQImage&, TQImage&, int, int, tqcv_resize_algorithm>>(&Tqcv::vpp_resize),
             py::arg("input"), py::arg("output"), py::arg("resize_w"), py::arg("resize_h"),
             py::arg("resize_alg") = kNearest)
        .def("vpp_crop_and_resize_padding",
             static_cast<Method<TQImage, TQImage&, int, int, int, int, int, int, PaddingAtrr&, tqcv_resize_algorithm>>(&Tqcv::vpp_crop_and_resize_padding),
             py::arg("input"), py::arg("crop_x0"), py::arg("crop_y0"), py::arg("crop_w"), py::arg("crop_h"),
             py::arg("resize_w"), py::arg("resize_h"), py::arg("padding_in"), py::arg("resize_alg") = kNearest)
        .def("vpp_resize_padding",
             static_cast<Method<TQImage, TQImage&, int, int, PaddingAtrr&, tqcv_resize_algorithm>>(&Tqcv::vpp_resize_padding),
             py::arg("input"), py::arg("resize_w"), py::arg("resize_h"), py::arg("padding_in"),
             py::arg("resize_alg") = kNearest);
}

// The single-image forms return a new image, and the forms with an output parameter return an int
// status.
void add_colour_and_warp_rows(py::class_<Tqcv>& cls) {
    // use_bilinear is an int that defaults to 0, and similar_to_opencv defaults to false.
    cls.def("yuv2bgr", static_cast<Method<TQImage, TQImage&>>(&Tqcv::yuv2bgr))
        .def("warp", static_cast<Method<TQImage, TQImage&, const AffineMatrix&, int, bool>>(&Tqcv::warp), py::arg("input"),
             py::arg("matrix"), py::arg("use_bilinear") = 0, py::arg("similar_to_opencv") = false)
        .def("warp", static_cast<Method<int, TQImage&, TQImage&, const AffineMatrix&, int, bool>>(&Tqcv::warp),
             py::arg("input"), py::arg("output"), py::arg("matrix"), py::arg("use_bilinear") = 0,
             py::arg("similar_to_opencv") = false)
        .def("warp_perspective", &Tqcv::warp_perspective, py::arg("input"), py::arg("coordinate"),
             py::arg("output_width"), py::arg("output_height"), py::arg("format") = FORMAT_BGR_PLANAR,
             py::arg("dtype") = DATA_TYPE_EXT_1N_BYTE, py::arg("use_bilinear") = 0)
        .def("convert_to", static_cast<Method<TQImage, TQImage&, const AlphaBeta&>>(&Tqcv::convert_to))
        .def("convert_to", static_cast<Method<int, TQImage&, TQImage&, const AlphaBeta&>>(&Tqcv::convert_to));
}

// Each alias fixes the member-pointer type that the static_cast needs. Without it, an overloaded
// name like Tqcv::rectangle cannot be passed to cls.def.
template <typename Image>
using RectangleForm = int (Tqcv::*)(const Image&, int, int, int, int, const Colour&, int);
template <typename Image>
using FillForm = int (Tqcv::*)(const Image&, int, int, int, int, const Colour&);
template <typename Image>
using TextForm = int (Tqcv::*)(const Image&, const std::string&, int, int, const Colour&, float, int);
template <typename Image>
using PointForm = int (Tqcv::*)(const Image&, PixelPoint, ByteColour, int);

// Registers rectangle, fillRectangle and putText; each exists for TQImage and tq_image, plus an
// underscore form for tq_image only.
void add_shape_rows(py::class_<Tqcv>& cls) {
    // cls is captured by reference. Every rectangle form gets the same keyword names, and
    // thickness defaults to 1.
    auto rect_args = [&](const char* name, auto method) {
        cls.def(name, method, py::arg("image"), py::arg("x0"), py::arg("y0"), py::arg("w"), py::arg("h"),
                py::arg("color"), py::arg("thickness") = 1);
    };
    // The TQImage form is defined first, so pybind11 tries it before the tq_image form.
    rect_args("rectangle", static_cast<RectangleForm<TQImage>>(&Tqcv::rectangle));
    rect_args("rectangle", static_cast<RectangleForm<tq_image>>(&Tqcv::rectangle));
    rect_args("rectangle_", static_cast<RectangleForm<tq_image>>(&Tqcv::rectangle_));
    // fillRectangle has no keyword names, so its arguments must be given by position.
    cls.def("fillRectangle", static_cast<FillForm<TQImage>>(&Tqcv::fillRectangle))
        .def("fillRectangle", static_cast<FillForm<tq_image>>(&Tqcv::fillRectangle))
        .def("fillRectangle_", static_cast<FillForm<tq_image>>(&Tqcv::fillRectangle_));
    // fontScale is a float, and thickness defaults to 1.
    auto text_args = [&](const char* name, auto method) {
        cls.def(name, method, py::arg("image"), py::arg("text"), py::arg("x"), py::arg("y"), py::arg("color"),
                py::arg("fontScale"), py::arg("thickness") = 1);
    };
    text_args("putText", static_cast<TextForm<TQImage>>(&Tqcv::putText));
    text_args("putText", static_cast<TextForm<tq_image>>(&Tqcv::putText));
    text_args("putText_", static_cast<TextForm<tq_image>>(&Tqcv::putText_));
}

void add_file_rows(py::class_<Tqcv>& cls) {
    // The lambda lets C++ overload resolution pick the two-argument imwrite, where a
    // member-pointer cast would need the exact signature.
    cls.def("imwrite", [](Tqcv& self, const std::string& name, const TQImage& image) { return self.imwrite(name, image); })
        .def("imwrite", static_cast<Method<int, const std::string&, const TQImage&, const std::vector<int>&>>(&Tqcv::imwrite))
        .def("imwrite", static_cast<Method<int, const std::string&, const tq_image&>>(&Tqcv::imwrite))
        .def("imwrite_", static_cast<Method<int, const std::string&, const tq_image&>>(&Tqcv::imwrite_));
}

// Both convert_format pairs either return a new image, with a FORMAT_BGR_PLANAR default, or
// convert into an output and return a status.
void add_handle_and_format_rows(py::class_<Tqcv>& cls) {
    cls.def("get_handle", &Tqcv::get_handle)
        .def("get_tq_data_type", &Tqcv::get_tq_data_type)
        .def("get_tq_image_data_format", &Tqcv::get_tq_image_data_format)
        .def("vpp_convert_format", static_cast<Method<TQImage, TQImage&, tq_image_format_ext>>(&Tqcv::vpp_convert_format),
             py::arg("input"), py::arg("image_format") = FORMAT_BGR_PLANAR)
        .def("vpp_convert_format", static_cast<Method<int, TQImage&, TQImage&>>(&Tqcv::vpp_convert_format))
        .def("convert_format", static_cast<Method<TQImage, TQImage&, tq_image_format_ext>>(&Tqcv::convert_format),
             py::arg("input"), py::arg("image_format") = FORMAT_BGR_PLANAR)
        .def("convert_format", static_cast<Method<int, TQImage&, TQImage&>>(&Tqcv::convert_format))
        .def("crop_and_resize_padding",
             static_cast<Method<TQImage, TQImage&, int, int, int, int, int, int, PaddingAtrr&, tqcv_resize_algorithm>>(&Tqcv::crop_and_resize_padding),
             py::arg("input"), py::arg("crop_x0"), py::arg("crop_y0"), py::arg("crop_w"), py::arg("crop_h"),
             py::arg("resize_w"), py::arg("resize_h"), py::arg("padding_in"), py::arg("resize_alg") = kNearest);
}

// Both copies start at (0, 0) by default. The padding colour is given in r, g, b order, unlike the
// b, g, r order of SetPaddingAtrr.
void add_copy_rows(py::class_<Tqcv>& cls) {
    cls.def("image_copy_to", static_cast<Method<int, TQImage&, TQImage&, int, int>>(&Tqcv::image_copy_to),
            py::arg("input"), py::arg("output"), py::arg("start_x") = 0, py::arg("start_y") = 0)
        .def("image_copy_to_padding",
             static_cast<Method<int, TQImage&, TQImage&, unsigned int, unsigned int, unsigned int, int, int>>(&Tqcv::image_copy_to_padding),
             py::arg("input"), py::arg("output"), py::arg("padding_r"), py::arg("padding_g"), py::arg("padding_b"),
             py::arg("start_x") = 0, py::arg("start_y") = 0);
}

void add_point_and_line_rows(py::class_<Tqcv>& cls) {
    // radius has no default. Each drawing form shares these keyword names.
    auto point_args = [&](const char* name, auto method) {
        cls.def(name, method, py::arg("image"), py::arg("center"), py::arg("color"), py::arg("radius"));
    };
    point_args("drawPoint", static_cast<PointForm<TQImage>>(&Tqcv::drawPoint));
    point_args("drawPoint", static_cast<PointForm<tq_image>>(&Tqcv::drawPoint));
    point_args("drawPoint_", static_cast<PointForm<tq_image>>(&Tqcv::drawPoint_));
    // polylines defaults are thickness 1 and shift 0. drawLines and mosaic have no keyword names.
    cls.def("drawLines", &Tqcv::drawLines)
        .def("polylines", &Tqcv::polylines, py::arg("img"), py::arg("pts"), py::arg("isClosed"), py::arg("color"),
             py::arg("thickness") = 1, py::arg("shift") = 0)
        .def("mosaic", &Tqcv::mosaic);
}

// imdecode takes raw bytes. imencode takes the extension string by non-const reference and returns
// a uint8 array. imread takes a filename.
void add_codec_rows(py::class_<Tqcv>& cls) {
    cls.def("imdecode", static_cast<Method<TQImage, py::bytes>>(&Tqcv::imdecode))
        .def("imencode", static_cast<Method<py::array_t<uint8_t>, std::string&, TQImage&>>(&Tqcv::imencode))
        .def("imread", static_cast<Method<TQImage, const std::string&>>(&Tqcv::imread), py::arg("filename"));
}

// Both mat_to_tq_image forms use noconvert, so only an array that is already uint8 is accepted. A
// float32 array finds no matching overload and raises TypeError instead of being converted.
void add_gray_overlay_and_matrix_rows(py::class_<Tqcv>& cls) {
    // The gray conversion exists for TQImage and tq_image, plus an underscore form. All three
    // write into output and return a status.
    cls.def("convert_yuv420p_to_gray", static_cast<Method<int, TQImage&, TQImage&>>(&Tqcv::convert_yuv420p_to_gray),
            py::arg("input"), py::arg("output"))
        .def("convert_yuv420p_to_gray", static_cast<Method<int, tq_image&, tq_image&>>(&Tqcv::convert_yuv420p_to_gray),
             py::arg("input"), py::arg("output"))
        .def("convert_yuv420p_to_gray_", &Tqcv::convert_yuv420p_to_gray_, py::arg("input"), py::arg("output"))
        .def("tqcv_overlay", &Tqcv::tqcv_overlay, py::arg("image"), py::arg("overlay_info"),
             py::arg("overlay_image"))
        .def("mat_to_tq_image", static_cast<Method<TQImage, py::array_t<uint8_t>&>>(&Tqcv::mat_to_tq_image),
             py::arg("input_array").noconvert())
        .def("mat_to_tq_image", static_cast<Method<int, py::array_t<uint8_t>&, TQImage&>>(&Tqcv::mat_to_tq_image),
             py::arg("input_array").noconvert(), py::arg("img"));
}

}  // namespace

// Row groups from this file and from tqcv_rows.h are interleaved in the class's method order.
// Overloads of one name stay in their listed order, which decides the order pybind11 tries them
// in.
void register_tqcv(py::module_& m) {
    py::class_<Tqcv> cls(m, "Tqcv");
    // The constructor takes the device Handle by reference.
    cls.def(py::init<Handle&>());
    add_interop_rows(cls);
    add_resize_rows(cls);
    add_colour_and_warp_rows(cls);
    add_shape_rows(cls);
    add_file_rows(cls);
    add_handle_and_format_rows(cls);
    add_tqcv_add_weighted_rows(cls);
    add_copy_rows(cls);
    add_tqcv_nms_rows(cls);
    add_point_and_line_rows(cls);
    add_tqcv_transpose_rows(cls);
    // watermark_superpose is bound directly, with no wrapper or keyword names.
    cls.def("watermark_superpose", &Tqcv::watermark_superpose);
    add_tqcv_blur_sobel_rows(cls);
    add_codec_rows(cls);
    add_tqcv_vector_search_rows(cls);
    add_tqcv_fourier_rows(cls);
    add_gray_overlay_and_matrix_rows(cls);
}

}  // namespace kova::bind
