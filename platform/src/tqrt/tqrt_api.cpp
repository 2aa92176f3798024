// C entry points of the network runtime: argument checks, logging and exception boundaries.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <spdlog/spdlog.h>

#include "device_memory.h"
#include "launch.h"
#include "runtime.h"
#include "tq/emu_internal.h"
#include "tq/tqrt.h"

using tqrt::Runtime;

namespace {

// A null pointer stays null, so every entry point checks the result before using it.
Runtime* as_runtime(void* p_tqrt) { return static_cast<Runtime*>(p_tqrt); }

// Why this thread's last load failed, for tqrt_last_load_error(); empty after a load that succeeded.
thread_local std::string last_load_error;

// Logs and keeps the reason of a refused load; returns false for the caller to return.
bool refuse_load(const char* source, const std::string& reason) {
    SPDLOG_ERROR("tqmodel {}: {}", source, reason);
    // The reason is kept per thread, so concurrent loads on different threads each report their
    // own reason.
    last_load_error = reason;
    return false;
}

// Any exception from parsing or from a duplicate name becomes false with its message as the
// reason, so nothing crosses the C boundary.
bool load_block(void* p_tqrt, const uint8_t* data, size_t size, const char* source) {
    Runtime* runtime = as_runtime(p_tqrt);
    if (!runtime) return refuse_load(source, "no runtime instance");
    try {
        runtime->load(data, size);
        return true;
    } catch (const std::exception& e) {
        return refuse_load(source, e.what());
    }
}

// Checks run in order: arguments, injected failure, network lookup, then the launch itself. Each
// failure is logged under the entry point's name and returns false, and exceptions from launch are
// caught here.
bool launch_with(void* p_tqrt, const char* net_name, const tq_tensor_t* inputs, int input_num, tq_tensor_t* outputs,
                 int output_num, tqrt::OutputMemory memory, const char* function) {
    Runtime* runtime = as_runtime(p_tqrt);
    // Used only in messages, so a null name is never passed to the formatter.
    const char* name = net_name ? net_name : "(null)";
    if (!runtime || !net_name) {
        SPDLOG_ERROR("{}: no runtime instance or network name", function);
        return false;
    }
    if (tqemu_should_fail(function)) {
        SPDLOG_ERROR("{}: network '{}': injected failure", function, name);
        return false;
    }
    // The shared_ptr it returns keeps the network alive for the whole launch.
    auto net = runtime->find(net_name);
    if (!net) {
        SPDLOG_ERROR("{}: network '{}' is not loaded", function, name);
        return false;
    }
    try {
        tqrt::launch(*runtime, *net, inputs, input_num, outputs, output_num, memory);
        return true;
    } catch (const std::exception& e) {
        SPDLOG_ERROR("{}: network '{}': {}", function, name, e.what());
        return false;
    }
}

}  // namespace

extern "C" {

void* tqrt_create(tq_handle_t handle) {
    // A handle whose device id is negative is refused before anything is allocated.
    if (!handle || tq_get_devid(handle) < 0) {
        SPDLOG_ERROR("tqrt_create: invalid device handle");
        return nullptr;
    }
    if (tqemu_should_fail("tqrt_create")) {
        SPDLOG_ERROR("tqrt_create: injected failure");
        return nullptr;
    }
    try {
        // Allocation failure is caught and logged, so the caller gets null instead of an
        // exception.
        return new Runtime(handle);
    } catch (const std::exception& e) {
        SPDLOG_ERROR("tqrt_create: {}", e.what());
        return nullptr;
    }
}

// Deleting null does nothing, so null is accepted.
void tqrt_destroy(void* p_tqrt) { delete as_runtime(p_tqrt); }

bool tqrt_load_tqmodel(void* p_tqrt, const char* path) {
    // Cleared first, so a successful load leaves it empty and each failure below replaces it.
    last_load_error.clear();
    if (!path) {
        SPDLOG_ERROR("tqrt_load_tqmodel: null path");
        last_load_error = "null path";
        return false;
    }
    if (tqemu_should_fail("tqrt_load_tqmodel")) return refuse_load(path, "injected failure");
    std::ifstream file(path, std::ios::binary);
    if (!file) return refuse_load(path, "cannot be opened");
    std::vector<uint8_t> bytes;
    try {
        // Reads the whole file into memory; an allocation failure while reading is reported as a
        // refused load.
        bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::exception& e) {
        return refuse_load(path, std::string("cannot be read: ") + e.what());
    }
    // bad() marks a read error; reaching end of file is the normal way the read ends.
    if (file.bad()) return refuse_load(path, "cannot be read");
    return load_block(p_tqrt, bytes.data(), bytes.size(), path);
}

bool tqrt_load_tqmodel_data(void* p_tqrt, const void* data, size_t size) {
    last_load_error.clear();
    if (tqemu_should_fail("tqrt_load_tqmodel_data")) return refuse_load("data", "injected failure");
    // Null data is passed on with size 0, so the block is never read through a null pointer.
    return load_block(p_tqrt, static_cast<const uint8_t*>(data), data ? size : 0, "data");
}

// The pointer stays valid until this thread's next load call clears or replaces the string.
const char* tqrt_last_load_error(void) { return last_load_error.c_str(); }

int tqrt_get_network_number(void* p_tqrt) {
    Runtime* runtime = as_runtime(p_tqrt);
    return runtime ? static_cast<int>(runtime->size()) : 0;
}

void tqrt_get_network_names(void* p_tqrt, const char*** names) {
    if (!names) return;
    *names = nullptr;
    Runtime* runtime = as_runtime(p_tqrt);
    if (!runtime) return;
    // One block: the pointer array followed by the strings, so that one free() releases everything
    // and the names outlive the instance.
    const auto list = runtime->names();
    // Example: names "a" and "bc" on a 64-bit host need 3 pointers (24 bytes) plus 2 + 3 bytes of
    // text, 29 bytes in all.
    size_t bytes = sizeof(char*) * (list.size() + 1);
    for (const auto& name : list) bytes += name.size() + 1;
    auto* block = static_cast<char*>(std::malloc(bytes));
    if (!block) {
        SPDLOG_ERROR("tqrt_get_network_names: out of memory");
        return;
    }
    auto* array = reinterpret_cast<const char**>(block);
    // The strings start right after the pointer array and its null terminator.
    char* text = block + sizeof(char*) * (list.size() + 1);
    for (size_t i = 0; i < list.size(); ++i) {
        std::memcpy(text, list[i].c_str(), list[i].size() + 1);
        array[i] = text;
        text += list[i].size() + 1;
    }
    // The null terminator lets callers walk the array without a count.
    array[list.size()] = nullptr;
    *names = array;
}

const tq_network_info_t* tqrt_get_network_info(void* p_tqrt, const char* net_name) {
    Runtime* runtime = as_runtime(p_tqrt);
    if (!runtime || !net_name) return nullptr;
    auto net = runtime->find(net_name);
    if (!net) {
        SPDLOG_ERROR("tqrt_get_network_info: network '{}' is not loaded", net_name);
        return nullptr;
    }
    return net->info();
}

bool tqrt_tensor(tq_tensor_t* tensor, void* p_tqrt, tq_data_type_e dtype, tq_tensor_shape_t shape) {
    Runtime* runtime = as_runtime(p_tqrt);
    if (!tensor || !runtime) {
        SPDLOG_ERROR("tqrt_tensor: null descriptor or runtime instance");
        return false;
    }
    tqrt::Dims dims;
    uint64_t bytes = 0;
    // The shape is checked first: dim_count must be in range, every dimension at least 1, and the
    // byte size within 32 bits.
    if (!tqrt::dims_of(shape, dims) || !tqrt::tensor_bytes(dtype, dims, bytes)) {
        SPDLOG_ERROR("tqrt_tensor: invalid type {} or shape (dimension count {})", static_cast<int>(dtype),
                     shape.dim_count);
        return false;
    }
    if (tqemu_should_fail("tqrt_tensor")) {
        SPDLOG_ERROR("tqrt_tensor: injected failure");
        return false;
    }
    try {
        // The descriptor's fields are filled before release() hands the device memory over to it.
        tqrt::DeviceAllocation memory(runtime->handle(), bytes, "tqrt_tensor");
        tensor->dtype = dtype;
        tensor->shape = tqrt::shape_of(dims);
        tensor->store_mode = 0;
        tensor->device_mem = memory.release();
        return true;
    } catch (const std::exception& e) {
        SPDLOG_ERROR("{}", e.what());
        return false;
    }
}

uint64_t tqrt_tensor_bytesize(const tq_tensor_t* tensor) {
    if (!tensor) return 0;
    tqrt::Dims dims;
    uint64_t bytes = 0;
    // 0 is never a valid size, since every dimension is at least 1 and every listed type at least
    // 1 byte, so 0 marks a null or invalid descriptor.
    if (!tqrt::dims_of(tensor->shape, dims) || !tqrt::tensor_bytes(tensor->dtype, dims, bytes)) return 0;
    return bytes;
}

bool tqrt_launch_tensor_ex(void* p_tqrt, const char* net_name, const tq_tensor_t* input_tensors, int input_num,
                           tq_tensor_t* output_tensors, int output_num, bool /*user_mem*/, bool /*using_thread*/) {
    // The two flags are ignored; outputs use OutputMemory::Caller, while tqrt_launch_tensor below
    // uses OutputMemory::Runtime.
    return launch_with(p_tqrt, net_name, input_tensors, input_num, output_tensors, output_num,
                       tqrt::OutputMemory::Caller, "tqrt_launch_tensor_ex");
}

bool tqrt_launch_tensor(void* p_tqrt, const char* net_name, const tq_tensor_t* input_tensors, int input_num,
                        tq_tensor_t* output_tensors, int output_num) {
    return launch_with(p_tqrt, net_name, input_tensors, input_num, output_tensors, output_num,
                       tqrt::OutputMemory::Runtime, "tqrt_launch_tensor");
}

}  // extern "C"
