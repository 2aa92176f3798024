#pragma once
// OpenVINO's error texts as one log line.

#include <exception>
#include <string>

namespace tqrt {

// The reason an OpenVINO exception gives, without the source locations it stacks above it, on one line.
std::string openvino_reason(const std::exception& e);

}  // namespace tqrt
