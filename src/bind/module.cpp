/*
 * Python entry point of the kova extension. PyInit_kova rejects any interpreter whose version
 * string does not begin with the version the module was built for. It then creates the module and
 * hands it to pybind11_init_kova, which runs the registration steps declared in registration.h in
 * a fixed order. An error raised during registration becomes an ImportError, and the import
 * returns null.
 */
#include <Python.h>

#include <cstring>

#include "bind/python_version.h"
#include "bind/registration.h"

namespace kova::bind {

void pybind11_init_kova(py::module_& m) {
    register_module_attributes(m);
    register_module_functions(m);
    register_exceptions(m);
    register_set_loglevel(m);
    register_enums(m);
    register_core_classes(m);
    register_codec_classes(m);
    register_image_classes(m);
    register_image_arrays(m);
    register_padding_and_tqcv(m);
    register_tqcv_array_overloads(m);
    register_base64(m);
    register_raw_stream_decoder(m);
    register_multi_engine(m);
    register_pipelines(m);
    register_postprocessors(m);
    register_trackers(m);
    register_tensor_with_name(m);
    register_tensor_with_name_factories(m);
    register_tpu_kernels(m);
    register_perf(m);
    register_decoder_images(m);
    register_argmax_argmin(m);
    register_nms_rotated(m);
}

void register_module_functions(py::module_& m) {
    register_device_query_functions(m);
    register_switch_functions(m);
    register_tool_functions(m);
}

void register_core_classes(py::module_& m) {
    register_handle(m);
    register_tensor(m);
    register_engine(m);
}

}  // namespace kova::bind

// Single-phase initialisation, written out so that the version check and the
// failure texts are exactly the module's own.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kova() {
    namespace py = pybind11;
    constexpr const char* kCompiledFor = "3.11";
    // For example, a running version of "3.11.4 (main, ...)" passes this check, while "3.12.1 ..."
    // fails with the ImportError below.
    const char* running = Py_GetVersion();
    if (!kova::bind::python_version_matches(kCompiledFor, running)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, but the interpreter "
                     "version is incompatible: %s.",
                     kCompiledFor, running);
        return nullptr;
    }
    py::detail::get_internals();
    // This is static because the created module keeps a pointer to this definition for as long as
    // the module lives.
    static PyModuleDef definition{};
    auto module = py::module_::create_extension_module("kova", nullptr, &definition);
    try {
        kova::bind::pybind11_init_kova(module);
        // release hands ownership of the reference to the interpreter, so it is not dropped when
        // the local handle goes out of scope.
        return module.release().ptr();
    } catch (py::error_already_set& e) {
        // The pending Python error is kept as the cause of the new ImportError.
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    // Reached only from one of the catch blocks, with the ImportError already set.
    return nullptr;
}
