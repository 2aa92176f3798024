/*
 * Writes a tensor's bytes to a file, either raw or as text with one line per last-dimension row.
 * dump_data reads host memory, or first copies device memory into a temporary block, and then
 * hands the typed values to write_text.
 */
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "internal/dtype.h"
#include "tensor/tensor_cc.h"

namespace kova {

namespace {

// Closes the file when the owning pointer leaves scope, so every early return closes it.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The type's name when the text dump writes it, else null (half-precision types are not dumped).
const char* dumpable_type_name(tq_data_type_e dtype) {
    return dtype == TQ_FLOAT16 || dtype == TQ_BFLOAT16 ? nullptr : detail::dtype_name(dtype);
}

// Writes `n` values of type T, each followed by a blank, a newline after every `width` values.
template <typename T>
void write_text(FILE* f, const void* data, int64_t n, int64_t width) {
    // Integers are widened to int64 so one-byte types print as numbers; floats print with four
    // decimals. With width 3 and n 7, the file gets two full lines and a last line of one value
    // with no newline.
    const T* values = static_cast<const T*>(data);
    fmt::memory_buffer line;
    for (int64_t i = 0; i < n; ++i) {
        if constexpr (std::is_same_v<T, float>)
            fmt::format_to(std::back_inserter(line), "{:.4f} ", values[i]);
        else
            fmt::format_to(std::back_inserter(line), "{} ", static_cast<int64_t>(values[i]));
        if ((i + 1) % width == 0) {
            line.push_back('\n');
            std::fwrite(line.data(), 1, line.size(), f);
            line.clear();
        }
    }
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
}

}  // namespace

void Tensor::dump_data(std::string file_name, bool bin) {
    auto& t = *_impl;
    const void* data = t.sys_data_;
    std::vector<unsigned char> block;
    // Without host memory, the data_size_ bytes of device memory are read into block; a failed
    // read returns before any file is opened.
    if (data == nullptr) {
        if (!t.dev_valid()) {
            SPDLOG_ERROR("Tensor is NULL! Can not dump!");
            return;
        }
        block.resize(static_cast<size_t>(t.data_size_));
        if (tq_memcpy_d2s_partial(t.raw(), block.data(), t.dev_data_, static_cast<unsigned int>(t.data_size_)) != 0) {
            SPDLOG_ERROR("tq_memcpy_d2s_partial() err");
            return;
        }
        data = block.data();
    }
    if (bin) {
        File f(std::fopen(file_name.c_str(), "wb+"));
        if (!f) {
            SPDLOG_ERROR("dump_data: cannot open {}", file_name);
            return;
        }
        if (std::fwrite(data, 1, static_cast<size_t>(t.data_size_), f.get()) != static_cast<size_t>(t.data_size_))
            SPDLOG_ERROR("dump_data: writing {} failed", file_name);
        return;
    }
    // The text file is opened before the type is checked, so a refused type leaves it empty.
    File f(std::fopen(file_name.c_str(), "w"));
    if (!f) {
        SPDLOG_ERROR("dump_data: cannot open {}", file_name);
        return;
    }
    const char* name = dumpable_type_name(t.dtype_);
    if (name == nullptr) {
        SPDLOG_ERROR("{} dtype can not dump! Support TQ_FLOAT32/TQ_UINT8/TQ_INT8.", static_cast<int>(t.dtype_));
        return;
    }
    SPDLOG_INFO("{}", name);
    const int64_t n = t.data_size_ / t.esize();
    // An empty shape, or a last dimension below 1, writes one value per line.
    const int64_t width = t.shape_.empty() || t.shape_.back() < 1 ? 1 : t.shape_.back();
    switch (t.dtype_) {
        case TQ_FLOAT32: write_text<float>(f.get(), data, n, width); break;
        case TQ_INT8: write_text<int8_t>(f.get(), data, n, width); break;
        case TQ_UINT8: write_text<uint8_t>(f.get(), data, n, width); break;
        case TQ_INT16: write_text<int16_t>(f.get(), data, n, width); break;
        case TQ_UINT16: write_text<uint16_t>(f.get(), data, n, width); break;
        case TQ_INT32: write_text<int32_t>(f.get(), data, n, width); break;
        case TQ_UINT32: write_text<uint32_t>(f.get(), data, n, width); break;
        default: break;
    }
}

}  // namespace kova
