/*
 * Exposes the padding attribute record with a setter per field. It is registered together with the
 * tqcv functions.
 */
#include "bind/registration.h"
#include "cvwrapper/padding_atrr.h"

namespace kova::bind {

void register_padding_atrr(py::module_& m) {
    py::class_<PaddingAtrr>(m, "PaddingAtrr")
        .def(py::init<>())
        .def(py::init([](unsigned int stx, unsigned int sty, unsigned int w, unsigned int h, unsigned int r,
                         unsigned int g, unsigned int b) {
            // Color components arrive as unsigned ints and only their low byte is kept. For
            // example, 300 becomes 44 and 256 becomes 0.
            return PaddingAtrr(stx, sty, w, h, static_cast<unsigned char>(r & 0xFFu),
                               static_cast<unsigned char>(g & 0xFFu), static_cast<unsigned char>(b & 0xFFu));
        }))
        .def("set_stx", &PaddingAtrr::set_stx)
        .def("set_sty", &PaddingAtrr::set_sty)
        .def("set_w", &PaddingAtrr::set_w)
        .def("set_h", &PaddingAtrr::set_h)
        .def("set_r", &PaddingAtrr::set_r)
        .def("set_g", &PaddingAtrr::set_g)
        .def("set_b", &PaddingAtrr::set_b);
}

void register_padding_and_tqcv(py::module_& m) {
    register_padding_atrr(m);
    register_tqcv(m);
}

}  // namespace kova::bind
