#pragma once

#include <initializer_list>
#include <utility>

#include "bind/registration.h"

namespace kova::bind {

// Registers a non-arithmetic enumeration with its members in the given order
// and exports the members into the module namespace.
template <typename Enum>
py::enum_<Enum> register_enum(py::module_& m, const char* name,
                              std::initializer_list<std::pair<const char*, Enum>> members) {
    py::enum_<Enum> e(m, name);
    for (const auto& [member, value] : members) e.value(member, value);
    e.export_values();
    return e;
}

}  // namespace kova::bind
