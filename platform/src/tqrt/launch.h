#pragma once
// Running a network on device tensors.

#include <stdexcept>

#include "runtime.h"

namespace tqrt {

struct LaunchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class OutputMemory {
    Caller,   // outputs are written into the device memory the output descriptors carry
    Runtime,  // the runtime allocates each output's device memory at its computed shape
};

// Checks every descriptor against the network, dequantises the inputs, runs the program, quantises the
// outputs into device memory and leaves each output's shape (and, for Runtime memory, its type and memory)
// in its descriptor. Throws LaunchError with the reason on any mismatch or failure; output descriptors and
// memory are then left as they were. Adds the launch's wall time to the device's accounting.
void launch(const Runtime& runtime, const Network& net, const tq_tensor_t* inputs, int input_count,
            tq_tensor_t* outputs, int output_count, OutputMemory memory);

}  // namespace tqrt
