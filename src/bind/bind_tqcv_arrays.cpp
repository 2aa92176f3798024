// The Tqcv overloads on image arrays, appended to the methods of the same names.
#include <pybind11/stl.h>

#include "bind/keep_source.h"
#include "bind/registration.h"
#include "bind/tqcv_rows.h"
#include "cvwrapper/tqcv.h"

namespace kova::bind {

namespace {

// Appends one group of overloads for arrays of N images to methods that already exist on Tqcv.
// Each def finds the existing attribute of that name and chains onto it, so these rows come after
// the single-image ones, and pybind11 tries them later. Rows without py::arg names, such as crop,
// vpp_crop, yuv2bgr and convert_to, take positional arguments only. Where two rows share a name,
// the cast picks the form by its result: the int form writes into a given output, and the Array
// form returns a new one.
template <std::size_t N>
void registerTQImageArrayFunctions(py::class_<Tqcv>& cls) {
    using Array = TQImageArray<N>;
    using Matrices = std::array<AffineMatrix, N>;
    // There are two forms: one fills a tensor given by the caller, and one returns a new tensor.
    // Both tie the tensor's Python object to the image array's, so the array lives at least as
    // long as the tensor.
    cls.def("tq_image_to_tensor",
            [](Tqcv& self, Array& image, Tensor& tensor) {
                // The conversion runs first, so if it throws, no keep-alive link is made.
                self.tq_image_to_tensor<N>(image, tensor);
                keep_source(tensor, image);
            })
        .def("tq_image_to_tensor",
             [](Tqcv& self, Array& image) { return keeping_source(self.tq_image_to_tensor<N>(image), image); })
        .def(
            "tensor_to_tq_image",
            [](Tqcv& self, Tensor& tensor, Array& img, bool bgr2rgb, std::string layout) {
                // Defaults are no BGR to RGB swap and the layout string "nchw".
                self.tensor_to_tq_image<N>(tensor, img, bgr2rgb, layout);
                // The direction is reversed here: the image array's object keeps the tensor's
                // object alive.
                keep_source(img, tensor);
            },
            py::arg("tensor"), py::arg("img"), py::arg("bgr2rgb") = false, py::arg("layout") = "nchw")
        .def(
            "tensor_to_tq_image",
            [](Tqcv& self, Tensor& tensor, Array& img, tq_image_format_ext format) {
                // This row has the same name and first two arguments as the one above. pybind11
                // tells them apart by the third argument, a tq_image_format_ext instead of a bool
                // followed by a string.
                self.tensor_to_tq_image<N>(tensor, img, format);
                keep_source(img, tensor);
            },
            py::arg("tensor"), py::arg("img"), py::arg("format"))
        .def("crop_and_resize", &Tqcv::crop_and_resize<N>, py::arg("input"), py::arg("crop_x0"), py::arg("crop_y0"),
             py::arg("crop_w"), py::arg("crop_h"), py::arg("resize_w"), py::arg("resize_h"),
             py::arg("resize_alg") = kNearest)
        .def("crop", &Tqcv::crop<N>)
        .def("resize", &Tqcv::resize<N>, py::arg("input"), py::arg("resize_w"), py::arg("resize_h"),
             py::arg("resize_alg") = kNearest)
        .def("vpp_resize",
             static_cast<Method<int, Array&, Array&, int, int, tqcv_resize_algorithm>>(&Tqcv::vpp_resize<N>),
             py::arg("input"), py::arg("output"), py::arg("resize_w"), py::arg("resize_h"), py::arg("resize_alg"))
        .def("vpp_crop_and_resize",
             static_cast<Method<Array, Array&, int, int, int, int, int, int, tqcv_resize_algorithm>>(&Tqcv::vpp_crop_and_resize<N>),
             py::arg("input"), py::arg("crop_x0"), py::arg("crop_y0"), py::arg("crop_w"), py::arg("crop_h"),
             py::arg("resize_w"), py::arg("resize_h"), py::arg("resize_alg") = kNearest)
        .def("vpp_crop", &Tqcv::vpp_crop<N>)
        .def("vpp_resize", static_cast<Method<Array, Array&, int, int, tqcv_resize_algorithm>>(&Tqcv::vpp_resize<N>),
             py::arg("input"), py::arg("resize_w"), py::arg("resize_h"), py::arg("resize_alg") = kNearest)
        .def("vpp_crop_and_resize_padding", &Tqcv::vpp_crop_and_resize_padding<N>, py::arg("input"),
             py::arg("crop_x0"), py::arg("crop_y0"), py::arg("crop_w"), py::arg("crop_h"), py::arg("resize_w"),
             py::arg("resize_h"), py::arg("padding_in"), py::arg("resize_alg") = kNearest)
        .def("vpp_resize_padding", &Tqcv::vpp_resize_padding<N>, py::arg("input"), py::arg("resize_w"),
             py::arg("resize_h"), py::arg("padding_in"), py::arg("resize_alg") = kNearest)
        .def("yuv2bgr", &Tqcv::yuv2bgr<N>)
        .def("warp", static_cast<Method<Array, Array&, const Matrices&, int, bool>>(&Tqcv::warp<N>), py::arg("input"),
             py::arg("matrix"), py::arg("use_bilinear") = 0, py::arg("similar_to_opencv") = false)
        .def("warp", static_cast<Method<int, Array&, Array&, const Matrices&, int, bool>>(&Tqcv::warp<N>),
             py::arg("input"), py::arg("output"), py::arg("matrix"), py::arg("use_bilinear") = 0,
             py::arg("similar_to_opencv") = false)
        .def("convert_to", static_cast<Method<Array, Array&, const AlphaBeta&>>(&Tqcv::convert_to<N>))
        .def("convert_to", static_cast<Method<int, Array&, Array&, const AlphaBeta&>>(&Tqcv::convert_to<N>))
        .def("image_copy_to", &Tqcv::image_copy_to<N>, py::arg("input"), py::arg("output"), py::arg("start_x") = 0,
             py::arg("start_y") = 0)
        .def("image_copy_to_padding", &Tqcv::image_copy_to_padding<N>, py::arg("input"), py::arg("output"),
             py::arg("padding_r"), py::arg("padding_g"), py::arg("padding_b"), py::arg("start_x") = 0,
             py::arg("start_y") = 0);
}

}  // namespace

// Tqcv must already be registered on m, because the attribute lookup fails otherwise and
// reinterpret_borrow does not check the object's type. Only array sizes 2, 3, 4 and 8 get
// overloads. They are registered in that order, so a call is tried against the 2-image rows first.
void register_tqcv_array_overloads(py::module_& m) {
    auto cls = py::reinterpret_borrow<py::class_<Tqcv>>(m.attr("Tqcv"));
    registerTQImageArrayFunctions<2>(cls);
    registerTQImageArrayFunctions<3>(cls);
    registerTQImageArrayFunctions<4>(cls);
    registerTQImageArrayFunctions<8>(cls);
}

}  // namespace kova::bind
