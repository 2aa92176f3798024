#pragma once

#include <utility>

#include <pybind11/pybind11.h>

namespace kova::bind {

namespace py = pybind11;

// Rows whose result or output aliases an argument keep that argument's Python object alive by
// hand: py::keep_alive on an overloaded name is also applied to calls that another overload takes.

// The Python object of `nurse` keeps the Python object of `patient` alive.
template <typename Nurse, typename Patient>
void keep_source(Nurse& nurse, Patient& patient) {
    py::detail::keep_alive_impl(py::cast(&nurse, py::return_value_policy::reference),
                                py::cast(&patient, py::return_value_policy::reference));
}

// The new Python object of `result`, keeping the Python object of `source` alive with it.
template <typename Result, typename Source>
py::object keeping_source(Result&& result, Source& source) {
    py::object out = py::cast(std::forward<Result>(result), py::return_value_policy::move);
    py::detail::keep_alive_impl(out, py::cast(&source, py::return_value_policy::reference));
    return out;
}

}  // namespace kova::bind
