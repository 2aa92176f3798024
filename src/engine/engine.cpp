/*
 * Implements the public Engine by forwarding to its Engine_CC state. Each model-loading
 * constructor runs the same steps in order: create the runtime, load the model, then allocate
 * tensors for every graph. It throws KovaEngineError at the first step that fails. Accessors read
 * per-graph metadata recorded at load time. Calls that change or read a graph's mutable shapes or
 * mode take that graph's mutex first.
 */
#include <spdlog/spdlog.h>

#include <Python.h>

#include "engine/engine_cc.h"
#include "internal/refusal_text.h"
#include "kova/status.h"

namespace kova {

namespace {

// The buffer of a bytes object and its checked size; false after logging.
bool bytes_contents(pybind11::bytes& bytes, int size, char** data, Py_ssize_t* length, const char** error) {
    // Yields a pointer into the bytes object's own storage, valid only while the object lives,
    // plus its length. A non-bytes object fails, and the Python error is cleared so it does not
    // surface in a later call.
    if (PyBytes_AsStringAndSize(bytes.ptr(), data, length) != 0) {
        PyErr_Clear();
        SPDLOG_ERROR("Unable to extract bytes contents!");
        *error = "invalid tqmodel";
        return false;
    }
    // The declared size must match exactly: size 100 for a 120-byte object fails, and so does any
    // negative size.
    if (size < 0 || static_cast<Py_ssize_t>(size) != *length) {
        SPDLOG_ERROR("Wrong tqmodel_size.");
        *error = "invalid argument";
        return false;
    }
    return true;
}

}  // namespace

// The handle constructor only creates the runtime, in DEVIO mode; it loads no model and allocates
// no tensors.
Engine::Engine(int dev_id) : Engine(Handle(dev_id)) {}

Engine::Engine(const Handle& handle) : _impl(std::make_unique<Engine_CC>(handle, DEVIO)) {
    if (_impl->init_tqrt() != 0) throw KovaEngineError("Engine related error");
}

Engine::Engine(const std::string& tqmodel_path, int dev_id, IOMode mode)
    : Engine(tqmodel_path, Handle(dev_id), mode) {}

Engine::Engine(const std::string& tqmodel_path, const Handle& handle, IOMode mode)
    : _impl(std::make_unique<Engine_CC>(handle, mode)) {
    if (_impl->init_tqrt() != 0) throw KovaEngineError("Engine related error");
    if (!_impl->load(tqmodel_path)) {
        SPDLOG_ERROR("Load {} failed!", tqmodel_path);
        // The message carries the reason Engine_CC::load recorded, such as a missing file or the
        // runtime's error text.
        throw KovaEngineError(detail::with_reason("invalid tqmodel", _impl->load_error_));
    }
    // Allocation covers every graph the runtime lists, not only the ones this load added.
    if (_impl->alloc_tensors() != 0) throw KovaEngineError("Engine related error");
}

Engine::Engine(const void* tqmodel_data, size_t tqmodel_size, int dev_id, IOMode mode)
    : Engine(tqmodel_data, tqmodel_size, Handle(dev_id), mode) {}

Engine::Engine(const void* tqmodel_data, size_t tqmodel_size, const Handle& handle, IOMode mode)
    : _impl(std::make_unique<Engine_CC>(handle, mode)) {
    if (_impl->init_tqrt() != 0) throw KovaEngineError("Engine related error");
    if (!_impl->load(tqmodel_data, tqmodel_size)) {
        SPDLOG_ERROR("Load tqmodel failed!");
        throw KovaEngineError(detail::with_reason("invalid tqmodel", _impl->load_error_));
    }
    if (_impl->alloc_tensors() != 0) throw KovaEngineError("Engine related error");
}

Engine::Engine(pybind11::bytes& tqmodel_bytes, int tqmodel_size, int dev_id, IOMode mode)
    : Engine(tqmodel_bytes, tqmodel_size, Handle(dev_id), mode) {}

Engine::Engine(pybind11::bytes& tqmodel_bytes, int tqmodel_size, const Handle& handle, IOMode mode)
    : _impl(std::make_unique<Engine_CC>(handle, mode)) {
    char* data = nullptr;
    Py_ssize_t length = 0;
    const char* error = nullptr;
    // The bytes are checked before the runtime is created, so a size mismatch throws without
    // touching the device.
    if (!bytes_contents(tqmodel_bytes, tqmodel_size, &data, &length, &error)) throw KovaEngineError(error);
    if (_impl->init_tqrt() != 0) throw KovaEngineError("Engine related error");
    if (!_impl->load(data, static_cast<size_t>(length))) {
        SPDLOG_ERROR("Load tqmodel failed!");
        throw KovaEngineError(detail::with_reason("invalid tqmodel", _impl->load_error_));
    }
    if (_impl->alloc_tensors() != 0) throw KovaEngineError("Engine related error");
}

Engine::~Engine() = default;

// Loads a further model into the existing runtime. The new graphs get metadata but no tensors, and
// a failure leaves its reason in load_error_ instead of throwing.
bool Engine::load(const std::string& tqmodel_path) { return _impl->load(tqmodel_path); }

bool Engine::load(const void* tqmodel_data, size_t tqmodel_size) { return _impl->load(tqmodel_data, tqmodel_size); }

bool Engine::load(pybind11::bytes& tqmodel_bytes, int tqmodel_size) {
    char* data = nullptr;
    Py_ssize_t length = 0;
    const char* error = nullptr;
    // Unlike the constructor, a bad bytes object or size returns false instead of throwing.
    if (!bytes_contents(tqmodel_bytes, tqmodel_size, &data, &length, &error)) return false;
    if (!_impl->load(data, static_cast<size_t>(length))) {
        SPDLOG_ERROR("Load tqmodel failed!");
        return false;
    }
    return true;
}

Handle& Engine::get_handle() { return _impl->handle_; }

int Engine::get_device_id() { return _impl->handle_.get_device_id(); }

std::vector<std::string> Engine::get_graph_names() { return _impl->get_graph_names(); }

void Engine::set_io_mode(const std::string& graph_name, IOMode mode) {
    auto lock = _impl->lock_graph(graph_name);
    // The lock keeps the mode change, and any reallocation it triggers, from interleaving with a
    // reshape or a shape read on the same graph.
    _impl->set_io_mode(graph_name, mode);
}

bool Engine::graph_is_dynamic(const std::string& graph_name) { return _impl->network_info(graph_name).dynamic; }

std::vector<std::string> Engine::get_input_names(const std::string& graph_name) {
    const tq_network_info_t& info = _impl->network_info(graph_name);
    return std::vector<std::string>(info.input_names, info.input_names + info.input_count);
}

std::vector<std::string> Engine::get_output_names(const std::string& graph_name) {
    const tq_network_info_t& info = _impl->network_info(graph_name);
    return std::vector<std::string>(info.output_names, info.output_names + info.output_count);
}

std::map<std::string, std::vector<int>> Engine::get_max_input_shapes(const std::string& graph_name) {
    // Called only so an unknown graph throws KovaEngineError "invalid argument" rather than at()
    // throwing std::out_of_range.
    _impl->graph(graph_name);
    return _impl->max_input_shapes_.at(graph_name);
}

std::map<std::string, std::vector<int>> Engine::get_max_output_shapes(const std::string& graph_name) {
    _impl->graph(graph_name);
    return _impl->max_output_shapes_.at(graph_name);
}

std::vector<int> Engine::get_input_shape(const std::string& graph_name, const std::string& tensor_name) {
    // An unknown graph gives an empty shape instead of the throw lock_graph would raise.
    if (_impl->graphs_.count(graph_name) == 0) return {};
    auto lock = _impl->lock_graph(graph_name);
    // Shapes change under reshape, so they are read under the graph's lock; an unknown tensor
    // gives an empty vector.
    const std::vector<int>* shape = find_entry(_impl->input_shapes_, graph_name, tensor_name);
    return shape == nullptr ? std::vector<int>{} : *shape;
}

std::vector<int> Engine::get_output_shape(const std::string& graph_name, const std::string& tensor_name) {
    if (_impl->graphs_.count(graph_name) == 0) return {};
    auto lock = _impl->lock_graph(graph_name);
    const std::vector<int>* shape = find_entry(_impl->output_shapes_, graph_name, tensor_name);
    return shape == nullptr ? std::vector<int>{} : *shape;
}

tq_data_type_e Engine::get_input_dtype(const std::string& graph_name, const std::string& tensor_name) {
    // Dtypes and scales are fixed at load, so no lock is taken. An unknown graph or tensor falls
    // back to TQ_FLOAT32.
    const tq_data_type_e* dtype = find_entry(_impl->input_dtypes_, graph_name, tensor_name);
    return dtype == nullptr ? TQ_FLOAT32 : *dtype;
}

tq_data_type_e Engine::get_output_dtype(const std::string& graph_name, const std::string& tensor_name) {
    const tq_data_type_e* dtype = find_entry(_impl->output_dtypes_, graph_name, tensor_name);
    return dtype == nullptr ? TQ_FLOAT32 : *dtype;
}

float Engine::get_input_scale(const std::string& graph_name, const std::string& tensor_name) {
    const float* scale = find_entry(_impl->input_scales_, graph_name, tensor_name);
    // A scale of 0.0 also stands for an unknown graph or tensor.
    return scale == nullptr ? 0.0f : *scale;
}

float Engine::get_output_scale(const std::string& graph_name, const std::string& tensor_name) {
    const float* scale = find_entry(_impl->output_scales_, graph_name, tensor_name);
    return scale == nullptr ? 0.0f : *scale;
}

Tensor* Engine::get_input_tensor(const std::string& graph_name, const std::string& tensor_name) {
    // An unknown graph throws; a null result for an unknown tensor name is passed through.
    return _impl->graph(graph_name).get_input_tensor(tensor_name);
}

Tensor* Engine::get_output_tensor(const std::string& graph_name, const std::string& tensor_name) {
    return _impl->graph(graph_name).get_output_tensor(tensor_name);
}

int Engine::reshape(const std::string& graph_name, std::map<std::string, std::vector<int>>& input_shapes) {
    auto lock = _impl->lock_graph(graph_name);
    // The lock is held for the whole reshape, so concurrent calls on one graph see either the old
    // shapes or the new ones.
    return _impl->reshape(graph_name, input_shapes);
}

}  // namespace kova
