#pragma once

#include <string>

namespace kova::detail {

// `name` usable as one component of a file name: path separators become '_',
// so names read from model files or peers never reach another directory.
std::string safe_file_component(const std::string& name);

}  // namespace kova::detail
