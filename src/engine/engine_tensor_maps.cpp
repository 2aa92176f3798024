/*
 * Creates new Tensor maps sized for a graph's inputs or outputs and gives ownership of every
 * tensor to the caller. Inputs use each input's current shape, outputs use the graph's maximum
 * output shapes, and dtypes come from the engine's recorded tables. create_mode picks the
 * constructor: 0 builds tensors without the handle, and 1 passes the handle with the flag fixed to
 * false. Any other value sets that flag from the engine's IO mode for that side.
 */
#include "engine/engine_cc.h"
#include "internal/io_mode_sides.h"

namespace kova {

namespace {

// One new tensor per (name, shape); the caller owns them. Already created ones are
// released when a later allocation throws.
std::map<std::string, Tensor*> create_tensors(const Handle& handle, const ShapeMap& shapes,
                                              const std::map<std::string, tq_data_type_e>& dtypes, int create_mode,
                                              bool host_by_mode) {
    std::map<std::string, std::unique_ptr<Tensor>> created;
    for (const auto& [name, shape] : shapes) {
        // Throws std::out_of_range when a shape's name has no dtype entry.
        const tq_data_type_e dtype = dtypes.at(name);
        if (create_mode == 0) {
            created[name] = std::make_unique<Tensor>(shape, dtype);
        } else if (create_mode == 1) {
            created[name] = std::make_unique<Tensor>(handle, shape, dtype, false, true);
        } else {
            created[name] = std::make_unique<Tensor>(handle, shape, dtype, host_by_mode, true);
        }
    }
    std::map<std::string, Tensor*> result;
    // Ownership passes out only after every tensor has been built.
    for (auto& [name, tensor] : created) result[name] = tensor.release();
    return result;
}

}  // namespace

std::map<std::string, Tensor*> Engine::create_input_tensors_map(const std::string& graph_name, int create_mode) {
    ShapeMap shapes;
    for (const std::string& name : get_input_names(graph_name)) shapes[name] = get_input_shape(graph_name, name);
    const bool host = detail::host_inputs(_impl->io_mode_);
    return create_tensors(_impl->handle_, shapes, _impl->input_dtypes_.at(graph_name), create_mode, host);
}

std::map<std::string, Tensor*> Engine::create_output_tensors_map(const std::string& graph_name, int create_mode) {
    const ShapeMap shapes = get_max_output_shapes(graph_name);
    const bool host = detail::host_outputs(_impl->io_mode_);
    return create_tensors(_impl->handle_, shapes, _impl->output_dtypes_.at(graph_name), create_mode, host);
}

}  // namespace kova
