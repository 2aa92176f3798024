/*
 * Writes a graph's input and output tensors to files for inspection. dump_io_tensors names one
 * file per descriptor and passes each to dump_descriptor. dump_descriptor copies the tensor's
 * bytes from device memory into a host buffer and picks a line and block layout from the
 * descriptor's dims. It then writes int8, uint8, int32 and float32 data as text through dump_text,
 * and any other type as raw bytes. Copy and write times are reported through print_time_use under
 * the "dump_io_tensors" label.
 */
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdint>
#include <vector>

#include "graph/graph_cc.h"
#include "kova/log.h"

namespace kova {

namespace {

// Text formats of one value: followed by a blank, by a line break, by an empty line.
struct TextFormat {
    const char* blank;
    const char* line;
    const char* block;
};

// Writes `count` values with `print`, choosing each value's trailing format. With line_len 0 or
// less, all values share one line. Otherwise every line_len-th value ends a line and, when
// block_lines is not 0, every block_lines-th line also adds an empty line. For example, line_len
// 4, block_lines 2 and 8 values give values 0-2 and 4-6 followed by a blank, value 3 by a line
// break and value 7 by an empty line.
template <typename T, typename Print>
void dump_text(const char* file_name, const T* data, int count, int line_len, int block_lines,
               const TextFormat& format, Print print) {
    // Opening with "w+" truncates an earlier dump of the same name; a failure is logged and
    // nothing is written.
    std::FILE* file = std::fopen(file_name, "w+");
    if (file == nullptr) {
        SPDLOG_ERROR("Cannot open dump file {}", file_name);
        return;
    }
    if (count > 0) {
        if (line_len <= 0) {
            for (int j = 0; j < count; ++j) print(file, format.blank, data[j]);
        } else {
            // Counts finished lines so the block test fires on every block_lines-th one.
            int lines = 0;
            for (int j = 0; j < count; ++j) {
                if (j % line_len == line_len - 1) {
                    ++lines;
                    const bool block_end = block_lines != 0 && lines % block_lines == 0;
                    print(file, block_end ? format.block : format.line, data[j]);
                } else {
                    print(file, format.blank, data[j]);
                }
            }
        }
    }
    std::fclose(file);
}

// Each byte is printed zero-padded to three digits; `count` is the byte count here.
void dump_int8_data(const char* file_name, const int8_t* data, int count, int line_len, int block_lines) {
    dump_text(file_name, data, count, line_len, block_lines, {"%03d ", "%03d\n", "%03d\n\n"},
              [](std::FILE* f, const char* fmt, int8_t v) { std::fprintf(f, fmt, static_cast<int>(v)); });
}

void dump_int32_data(const char* file_name, const int32_t* data, int count, int line_len, int block_lines) {
    dump_text(file_name, data, count, line_len, block_lines, {"%d ", "%d\n", "%d\n\n"},
              [](std::FILE* f, const char* fmt, int32_t v) { std::fprintf(f, fmt, v); });
}

// Binary copy of the whole buffer, for data types that have no text form.
void dump_raw(const char* file_name, const void* data, size_t bytes) {
    std::FILE* file = std::fopen(file_name, "wb");
    if (file == nullptr) {
        SPDLOG_ERROR("Cannot open dump file {}", file_name);
        return;
    }
    std::fwrite(data, 1, bytes, file);
    std::fclose(file);
}

}  // namespace

void dump_float32_data(const char* file_name, const float* data, int count, int line_len, int block_lines) {
    dump_text(file_name, data, count, line_len, block_lines, {"%.3f ", "%.3f\n", "%.3f\n\n"},
              [](std::FILE* f, const char* fmt, float v) { std::fprintf(f, fmt, static_cast<double>(v)); });
}

void Graph::Graph_CC::dump_descriptor(const tq_tensor_t& descriptor, const std::string& file_name, const char* step) {
    // The copy size is the runtime's byte size for the descriptor; for 0 bytes no copy is made and
    // the writers below produce an empty file.
    const uint64_t bytes = tqrt_tensor_bytesize(&descriptor);
    std::vector<uint8_t> buffer(bytes);
    double start = get_current_time_us();
    // A failed read is logged and returns before any file is opened.
    if (bytes > 0 && tq_memcpy_d2s_partial(raw_handle_, buffer.data(), descriptor.device_mem,
                                           static_cast<unsigned int>(bytes)) != TQ_SUCCESS) {
        SPDLOG_ERROR("Cannot read tensor data for dump file {}", file_name);
        return;
    }
    print_time_use("dump_io_tensors", "tq_memcpy_d2s_partial", start);

    const int n = descriptor.shape.dim_count;
    const int* dims = descriptor.shape.dims;
    // Layout from the dims: up to 2 dims give a single line. With 3 dims, lines hold dims[2]
    // values in blocks of dims[1] lines. With 4 or more, the last two dims are used, e.g.
    // {1,3,4,5} gives lines of 4 values and an empty line after every 5 lines.
    const int line_len = n <= 2 ? 0 : (n == 3 ? dims[2] : dims[n - 2]);
    const int block_lines = n <= 2 ? 0 : (n == 3 ? dims[1] : dims[n - 1]);
    // `count` is in bytes; the float32 and int32 cases divide it by 4 to get elements.
    const int count = static_cast<int>(bytes);
    start = get_current_time_us();
    switch (descriptor.dtype) {
        case TQ_INT8:
        case TQ_UINT8:
            dump_int8_data(file_name.c_str(), reinterpret_cast<const int8_t*>(buffer.data()), count, line_len,
                           block_lines);
            break;
        case TQ_FLOAT32:
            dump_float32_data(file_name.c_str(), reinterpret_cast<const float*>(buffer.data()), count / 4, line_len,
                              block_lines);
            break;
        case TQ_INT32:
            dump_int32_data(file_name.c_str(), reinterpret_cast<const int32_t*>(buffer.data()), count / 4, line_len,
                            block_lines);
            break;
        default:
            dump_raw(file_name.c_str(), buffer.data(), buffer.size());
            break;
    }
    print_time_use("dump_io_tensors", step, start);
}

// Files are named prefix_in_<i>.dat and prefix_out_<i>.dat, with i the descriptor's position in
// its vector.
void Graph::Graph_CC::dump_io_tensors(const std::string& prefix, const std::vector<tq_tensor_t>& inputs,
                                      const std::vector<tq_tensor_t>& outputs) {
    for (size_t i = 0; i < inputs.size(); ++i) {
        dump_descriptor(inputs[i], prefix + "_in_" + std::to_string(i) + ".dat", "dump_io_data_in");
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
        dump_descriptor(outputs[i], prefix + "_out_" + std::to_string(i) + ".dat", "dump_io_data_out");
    }
}

}  // namespace kova
