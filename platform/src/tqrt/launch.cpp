/*
 * Launching a network validates every descriptor, turns the inputs into float32 views, runs the
 * network's program and writes its results into device memory in each output's declared type.
 * launch checks counts, input types and shapes, and picks the stage. read_inputs maps each input's
 * device memory and dequantises non-float inputs into owned buffers. The program hands its float
 * outputs to a callback, where write_results validates all of them and prepares every destination
 * before writing any. Errors from the run surface as LaunchError, and only a launch that returns
 * normally is added to the device's timing.
 */
#include "launch.h"

#include <chrono>

#include <fmt/format.h>

#include "device_memory.h"
#include "element_convert.h"
#include "tq/emu_internal.h"

namespace tqrt {

namespace {

std::string tensor_label(const char* kind, size_t i, const TensorDecl& decl) {
    return fmt::format("{} {} '{}'", kind, i, decl.name);
}

// Index of the first stage whose input shapes all equal `dims`.
size_t select_stage(const NetworkDecl& decl, const std::vector<Dims>& dims) {
    // Stages are tried in declaration order, so when two stages declare the same input shapes the
    // earlier one always wins. With no match, the message lists every given shape.
    for (size_t s = 0; s < decl.stages.size(); ++s)
        if (decl.stages[s].input_dims == dims) return s;
    std::string given;
    for (const auto& d : dims) given += (given.empty() ? "" : ", ") + dims_text(d);
    throw LaunchError("input shapes " + given + " match no stage of the static network");
}

// Same dimension count as declared and every dimension within [1, max over stages].
void check_dynamic_dims(const Dims& dims, const Dims& max, const std::string& what) {
    if (dims.size() != max.size())
        throw LaunchError(fmt::format("{}: {} dimensions, expected {}", what, dims.size(), max.size()));
    // A dimension of 0 is refused like one above the maximum. With max [8, 16], the shape [8, 0]
    // fails at dimension 1 and [9, 16] fails at dimension 0.
    for (size_t d = 0; d < dims.size(); ++d)
        if (dims[d] < 1 || dims[d] > max[d])
            throw LaunchError(fmt::format("{}: shape {} exceeds the maximum {} at dimension {}", what,
                                          dims_text(dims), dims_text(max), d));
}

uint64_t bytes_of(tq_data_type_e dtype, const Dims& dims, const std::string& what) {
    uint64_t bytes = 0;
    if (!tensor_bytes(dtype, dims, bytes)) throw LaunchError(what + ": invalid shape " + dims_text(dims));
    return bytes;
}

struct Inputs {
    std::vector<FloatInput> views;
    std::vector<std::vector<float>> converted;  // storage for inputs that are not float32
};

Inputs read_inputs(const Runtime& runtime, const Network& net, const tq_tensor_t* inputs,
                   const std::vector<Dims>& dims) {
    const NetworkDecl& decl = net.decl();
    Inputs result;
    result.converted.reserve(dims.size());
    for (size_t i = 0; i < dims.size(); ++i) {
        const TensorDecl& d = decl.inputs[i];
        const std::string what = tensor_label("input", i, d);
        const uint64_t bytes = bytes_of(d.dtype, dims[i], what);
        // Each input is mapped at the byte size its declared type and actual shape require.
        const void* host = device_view(runtime.handle(), inputs[i].device_mem, bytes, what);
        FloatInput view{dims[i], static_cast<const float*>(host)};
        // A float32 input is used in place. Any other type is dequantised with the tensor's scale
        // into a buffer held by the result, and the view points there, so the views are valid only
        // while the Inputs object lives. For a one-byte type and shape [2, 3], bytes is 6 and six
        // floats are produced.
        if (d.dtype != TQ_FLOAT32) {
            const size_t count = bytes / element_size(d.dtype);
            result.converted.emplace_back(count);
            dequantize(host, d.dtype, d.scale, count, result.converted.back().data());
            view.data = result.converted.back().data();
        }
        result.views.push_back(std::move(view));
    }
    return result;
}

// Checks the computed outputs against the network (shapes: the stage's for static networks, the computed ones
// within bounds for dynamic networks), checks or allocates every destination, and only then writes them.
void write_results(const Runtime& runtime, const Network& net, size_t stage, const std::vector<FloatOutput>& results,
                   tq_tensor_t* outputs, OutputMemory memory) {
    const NetworkDecl& decl = net.decl();
    // The count is checked before the declared outputs are used to index the results.
    if (results.size() != decl.outputs.size())
        throw LaunchError(fmt::format("program computed {} outputs, {} declared", results.size(), decl.outputs.size()));
    std::vector<Dims> out_dims(decl.outputs.size());
    std::vector<uint64_t> out_bytes(decl.outputs.size());
    for (size_t o = 0; o < decl.outputs.size(); ++o) {
        const TensorDecl& d = decl.outputs[o];
        const std::string what = tensor_label("output", o, d);
        // A static network takes the selected stage's output shape, whatever shape the program
        // reports. A dynamic network takes the computed shape, bounded by the network's maximum.
        out_dims[o] = decl.dynamic ? results[o].dims : decl.stages[stage].output_dims[o];
        if (decl.dynamic) check_dynamic_dims(out_dims[o], net.max_output_dims(o), what);
        out_bytes[o] = bytes_of(d.dtype, out_dims[o], what);
        uint64_t computed = 0;
        // Only element counts are compared. For a static stage declaring [2, 3], a computed [6]
        // passes and the descriptor gets [2, 3], while a computed [7] is refused.
        if (!element_count(results[o].dims, computed) || computed != out_bytes[o] / element_size(d.dtype))
            throw LaunchError(fmt::format("{}: program computed shape {}, the network declares {}", what,
                                          dims_text(results[o].dims), dims_text(out_dims[o])));
    }

    // Every destination is mapped, and for Runtime memory allocated, before any output is written.
    // Descriptors change only in the last loop, so a failure up to here leaves them as they were.
    std::vector<void*> destinations(decl.outputs.size());
    std::vector<DeviceAllocation> allocations;
    for (size_t o = 0; o < decl.outputs.size(); ++o) {
        const std::string what = tensor_label("output", o, decl.outputs[o]);
        if (memory == OutputMemory::Runtime) {
            allocations.emplace_back(runtime.handle(), out_bytes[o], what);
            destinations[o] = device_view(runtime.handle(), allocations.back().mem(), out_bytes[o], what);
        } else {
            destinations[o] = device_view(runtime.handle(), outputs[o].device_mem, out_bytes[o], what);
        }
    }
    // For Runtime memory, allocations were added in output order, so allocations[o] belongs to
    // output o. Its memory is handed to the descriptor through release() together with the type
    // and store_mode 0.
    for (size_t o = 0; o < decl.outputs.size(); ++o) {
        const TensorDecl& d = decl.outputs[o];
        quantize(results[o].data, out_bytes[o] / element_size(d.dtype), d.dtype, d.scale, destinations[o]);
        outputs[o].shape = shape_of(out_dims[o]);
        if (memory == OutputMemory::Runtime) {
            outputs[o].dtype = d.dtype;
            outputs[o].store_mode = 0;
            outputs[o].device_mem = allocations[o].release();
        }
    }
}

}  // namespace

void launch(const Runtime& runtime, const Network& net, const tq_tensor_t* inputs, int input_count,
            tq_tensor_t* outputs, int output_count, OutputMemory memory) {
    // Timing starts before validation, so the accounted time covers checks and conversions as well
    // as the program run.
    const auto start = std::chrono::steady_clock::now();
    const NetworkDecl& decl = net.decl();
    // A null array is accepted only when its count is 0, and counts must equal the declared ones
    // exactly.
    if (input_count != static_cast<int>(decl.inputs.size()) || (input_count > 0 && !inputs))
        throw LaunchError(fmt::format("{} inputs given, {} expected", input_count, decl.inputs.size()));
    if (output_count != static_cast<int>(decl.outputs.size()) || (output_count > 0 && !outputs))
        throw LaunchError(fmt::format("{} outputs given, {} expected", output_count, decl.outputs.size()));

    // Input types and shapes select the stage (static) or are bounded by the maximum (dynamic).
    std::vector<Dims> in_dims(decl.inputs.size());
    for (size_t i = 0; i < decl.inputs.size(); ++i) {
        const TensorDecl& d = decl.inputs[i];
        const std::string what = tensor_label("input", i, d);
        if (inputs[i].dtype != d.dtype)
            throw LaunchError(fmt::format("{}: type {} ({}), expected {}", what, type_name(inputs[i].dtype),
                                          static_cast<int>(inputs[i].dtype), type_name(d.dtype)));
        if (!dims_of(inputs[i].shape, in_dims[i]))
            throw LaunchError(fmt::format("{}: dimension count {} outside [0, {}]", what, inputs[i].shape.dim_count,
                                          TQ_MAX_DIMS));
        // Dynamic inputs are bounded per dimension here. Static shapes are instead matched as a
        // whole against the stages below.
        if (decl.dynamic) check_dynamic_dims(in_dims[i], net.max_input_dims(i), what);
    }
    // Dynamic networks always use stage 0, whose output shapes go unused because write_results
    // takes dynamic shapes from the program.
    const size_t stage = decl.dynamic ? 0 : select_stage(decl, in_dims);
    // Output types are checked only for Caller memory. With Runtime memory the descriptor's type
    // is written by the launch instead.
    if (memory == OutputMemory::Caller)
        for (size_t o = 0; o < decl.outputs.size(); ++o)
            if (outputs[o].dtype != decl.outputs[o].dtype)
                throw LaunchError(fmt::format("{}: type {} ({}), expected {}", tensor_label("output", o, decl.outputs[o]),
                                              type_name(outputs[o].dtype), static_cast<int>(outputs[o].dtype),
                                              type_name(decl.outputs[o].dtype)));

    // The converted buffers in `in` back the views and stay alive across run() and its callback.
    const Inputs in = read_inputs(runtime, net, inputs, in_dims);
    try {
        net.program().run(in.views, [&](const std::vector<FloatOutput>& results) {
            write_results(runtime, net, stage, results, outputs, memory);
        });
    } catch (const std::runtime_error& e) {
        throw LaunchError(e.what());
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Reached only when no exception escaped, so failed launches add no time.
    tqemu_account_launch(runtime.handle(),
                         std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

}  // namespace tqrt
