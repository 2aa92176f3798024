/*
 * Maps each native error type to a module-level Python exception class of the same name. A native
 * throw of that type then reaches Python as that class.
 */
#include "bind/registration.h"
#include "kova/status.h"

namespace kova::bind {

void register_exceptions(py::module_& m) {
    // Each derives directly from Exception; the native what() is the message.
    py::register_exception<kova::MemoryError>(m, "MemoryError", PyExc_Exception);
    py::register_exception<kova::NotSupport>(m, "NotSupport", PyExc_Exception);
    py::register_exception<kova::DataTypeError>(m, "DataTypeError", PyExc_Exception);
    py::register_exception<kova::KovaDeviceError>(m, "KovaDeviceError", PyExc_Exception);
    py::register_exception<kova::KovaTensorError>(m, "KovaTensorError", PyExc_Exception);
    py::register_exception<kova::KovaEngineError>(m, "KovaEngineError", PyExc_Exception);
    py::register_exception<kova::KovaTQImageError>(m, "KovaTQImageError", PyExc_Exception);
    py::register_exception<kova::KovaDecoderError>(m, "KovaDecoderError", PyExc_Exception);
    py::register_exception<kova::KovaEncoderError>(m, "KovaEncoderError", PyExc_Exception);
    py::register_exception<kova::KovaUnknownError>(m, "KovaUnknownError", PyExc_Exception);
}

}  // namespace kova::bind
