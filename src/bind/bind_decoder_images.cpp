/*
 * Exposes the multi-image decoder, built from a list of paths and two ints. Its resize setter
 * takes width, height and a resize algorithm that defaults to TQCV_INTER_LINEAR.
 */
#include <pybind11/stl.h>

#include "bind/delete_without_gil.h"
#include "bind/registration.h"
#include "cvwrapper/decoder_images.h"

namespace kova::bind {

void register_decoder_images(py::module_& m) {
    py::class_<DecoderImages, std::unique_ptr<DecoderImages, DeleteWithoutGil<DecoderImages>>>(m, "DecoderImages")
        .def(py::init<std::vector<std::string>, int, int>())
        .def("setResizeAttr", &DecoderImages::setResizeAttr, py::arg("width"), py::arg("height"),
             py::arg("resize_alg") = TQCV_INTER_LINEAR)
        .def("start", &DecoderImages::start)
        .def("read", &DecoderImages::read)
        .def("get_schedule", &DecoderImages::get_schedule)
        .def("stop", &DecoderImages::stop);
}

}  // namespace kova::bind
