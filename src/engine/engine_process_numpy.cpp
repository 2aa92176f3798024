/*
 * Runs a graph on NumPy float arrays and returns new float32 arrays keyed by output name. It
 * refuses graphs whose inputs or outputs are not in host mode. It makes each input C-contiguous,
 * copying through numpy.ascontiguousarray only when needed, and only then takes the graph lock to
 * write inputs, infer and read outputs. FLOAT32 inputs are written directly and other dtypes go
 * through scale_input_tensor; every output passes through scale_output_tensor into a new array.
 */
#include <spdlog/spdlog.h>

#include <cstring>

#include "engine/engine_cc.h"
#include "kova/log.h"
#include "kova/status.h"

namespace kova {

namespace py = pybind11;
using namespace pybind11::literals;

std::map<std::string, py::array_t<float>> Engine::process(const std::string& graph_name,
                                                          std::map<std::string, py::array_t<float, 16>>& input_tensors,
                                                          std::vector<int> core_list) {
    Graph& graph = _impl->graph(graph_name);
    if (!_impl->input_mode_sys(graph_name)) {
        SPDLOG_ERROR("Error IOMode! If input type is numpy.array, IOMode must be SYSIO or SYSI!");
        throw KovaEngineError("bad input");
    }
    if (!_impl->output_mode_sys(graph_name)) {
        SPDLOG_ERROR("Error IOMode! If output type is numpy.array, IOMode must be SYSIO!");
        throw KovaEngineError("bad output");
    }

    // Python work first: nothing below may give up the interpreter lock while the graph is held.
    py::module_ numpy = py::module_::import("numpy");
    ShapeMap shapes;
    // Holds every input array, original or converted, so each data pointer stays valid through the
    // locked write below.
    std::map<std::string, py::array_t<float, 16>> contiguous;
    for (auto& [name, array] : input_tensors) {
        // The shape comes from the array itself, so a [2,3,4] array asks the graph for shape
        // [2,3,4].
        shapes[name] = std::vector<int>(array.shape(), array.shape() + array.ndim());
        if (array.flags() & py::array::c_style) {
            contiguous.emplace(name, array);
        } else {
            const double start = get_current_time_us();
            contiguous.emplace(name, py::array_t<float, 16>(numpy.attr("ascontiguousarray")(array, "dtype"_a = "float32")));
            print_time_use("process", "ascontiguousarray", start);
        }
    }

    std::map<std::string, py::array_t<float>> results;
    {
        auto lock = _impl->lock_graph(graph_name);
        _impl->ensure_allocated(graph_name);
        _impl->reshape_and_write(graph_name, shapes, [&] {
            for (auto& [name, array] : contiguous) {
                float* data = const_cast<float*>(array.data());
                if (_impl->input_dtypes_.at(graph_name).at(name) == TQ_FLOAT32) {
                    graph.reset_input_tensor(name, data);
                } else {
                    scale_input_tensor(graph_name, name, data);
                }
            }
        });
        graph.inference(core_list);
        // One output array per recorded output shape, filled entirely by scale_output_tensor from
        // the tensor's host bytes.
        for (const auto& [name, shape] : _impl->output_shapes_.at(graph_name)) {
            py::array_t<float> array(std::vector<py::ssize_t>(shape.begin(), shape.end()));
            scale_output_tensor(graph_name, name, array.mutable_data());
            results.emplace(name, std::move(array));
        }
    }
    return results;
}

}  // namespace kova
