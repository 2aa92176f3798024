#pragma once

#include <string>
#include <vector>

namespace kova::detail {

// The process environment behind one lock, so that readers on worker threads never race the
// switches that set variables from Python.

// Copies the variable's value; false when it is unset.
bool read_env(const std::string& name, std::string& value);
// setenv(name, value, 1) under the lock; its result.
int write_env(const std::string& name, const std::string& value);
// The entries whose name begins with `prefix`, as "NAME=value", in environment order.
std::vector<std::string> env_entries(const std::string& prefix);

}  // namespace kova::detail
