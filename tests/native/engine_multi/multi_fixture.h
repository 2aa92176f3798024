#pragma once

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include "python_env.h"

namespace kova::testing {

namespace py = pybind11;

// Runs `body` and returns what() of the Error it throws; fails when it throws nothing.
template <typename Error>
std::string thrown_message(const std::function<void()>& body) {
    try {
        body();
    } catch (const Error& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other exception: " << e.what();
        return {};
    }
    ADD_FAILURE() << "nothing thrown";
    return {};
}

// The value of a Python expression over numpy as `np`.
inline py::object np_eval(const std::string& expression) {
    py::dict scope;
    scope["np"] = py::module_::import("numpy");
    return py::eval(expression, scope);
}

inline py::array_t<float> np_array(const std::string& expression) {
    return np_eval(expression).cast<py::array_t<float>>();
}

inline bool np_equal(const py::handle& a, const py::handle& b) {
    return py::module_::import("numpy").attr("array_equal")(a, b).cast<bool>();
}

// Packs one network with the platform's packer into `path`; `program` is Python code
// calling the packer's functions, e.g. builtin_program("affine", a=2.0, b=1.0); `options` are further
// keyword arguments of the network, e.g. "dynamic=True".
inline void write_network(const std::string& path, const std::string& inputs, const std::string& outputs,
                          const std::string& stage, const std::string& program, const std::string& options = "") {
    py::dict scope;
    scope["packer_path"] = std::string(KOVA_SOURCE_DIR) + "/platform/tools/tqmodel_pack.py";
    scope["model_path"] = path;
    py::exec(R"(
import importlib.util
spec = importlib.util.spec_from_file_location("tqmodel_pack", packer_path)
p = importlib.util.module_from_spec(spec)
spec.loader.exec_module(p)
)",
             scope);
    py::exec("net = p.network('net', [" + inputs + "], [" + outputs + "], [p.stage(" + stage + ")], p." + program +
                 (options.empty() ? "" : ", " + options) + ")\nopen(model_path, 'wb').write(p.pack([net]))",
             scope);
}

// One packed network in a file of this process's own under the test temp directory (ctest runs the
// tests in parallel processes), removed with the object.
class NetworkFile {
public:
    NetworkFile(const std::string& stem, const std::string& inputs, const std::string& outputs,
                const std::string& stage, const std::string& program, const std::string& options = "")
        : path_(::testing::TempDir() + stem + "_" + std::to_string(getpid()) + ".tqmodel") {
        write_network(path_, inputs, outputs, stage, program, options);
    }
    ~NetworkFile() { std::remove(path_.c_str()); }
    NetworkFile(const NetworkFile&) = delete;
    NetworkFile& operator=(const NetworkFile&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace kova::testing
