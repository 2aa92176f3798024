#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <tq/tqcv.h>

#include "cvwrapper/tqcv.h"

namespace kova::tqcv_support {

// The facade's own status for arguments it refuses before any device work.
inline constexpr int kRefused = 2;

// How an image-pair operation prepares its output image.
enum class OutputRule {
    kResize,     // created: reset (announced) to the target; new: keep RGB/BGR planar or gray, 64-byte stride
    kVppFormat,  // as kResize at the input size; new: BGR planar, 64-byte stride
    kFormat,     // as kResize at the input size; new: BGR planar, default stride
    kLinear,     // created: reset quietly; new: the input's format, default stride
    kYuv,        // created: reset quietly; new: BGR planar, 64-byte stride
    kWarp,       // created: used unchanged; new: the input's format, default stride
};

// Brings `output` to what the operation writes: target_w x target_h from `input` by `rule`.
void prepare_output(Handle& handle, const tq_image& input, TQImage& output, int target_w, int target_h,
                    OutputRule rule);

// Row stride in bytes of the first plane, rounded up to 64: element size times width.
int rounded_stride(tq_image_data_format_ext dtype, int width);

// One stretched region (the facade never pads through the resize request).
inline tqcv_resize_request resize_request(tqcv_resize_region& region, tqcv_resize_algorithm alg) {
    return tqcv_resize_request{&region, 1, 1, 0, 0, 0, alg};
}

// Throws the class of `status` (after the "{} {}: {}: {}" line) unless it is 0. A status outside
// the class table (the facade's refusal 2, a vision-library status) keeps its KovaUnknownError and
// "status code" text and gains "operation: reason" when a reason is given.
void throw_on_status(int status, const char* operation, int line, std::string_view reason = {});

// "input (format, data type) refused: call returned status (meaning)": why a vision-library call
// failed on an input, for an exception text.
std::string refused_input(const tq_image& input, const char* call, int status);

// The linear transform's refusal of packed BGR input (status 2).
inline constexpr const char* kConvertToPacked = "convert_to error: not support FORMAT_BGR_PACKED now!";

// Creates `output` (N images, one block) unless it holds its memory at the size; resets it otherwise.
template <std::size_t N>
void prepare_batch(Handle& handle, TQImageArray<N>& output, const tq_image& input0, int w, int h,
                   tq_image_format_ext format) {
    if (output.is_created()) {
        output.reset(h, w);
        return;
    }
    output.create(handle, h, w, format, input0.data_type);
}

// A new output filled by `pair(output)`; a non-zero status throws as the image-returning forms do.
template <typename Output, typename Pair>
Output make_output(const char* operation, int line, Pair&& pair) {
    Output output;
    throw_on_status(pair(output), operation, line);
    return output;
}

}  // namespace kova::tqcv_support

#define KOVA_TQCV_THROW(status, operation) ::kova::tqcv_support::throw_on_status((status), (operation), __LINE__)
#define KOVA_TQCV_THROW_BECAUSE(status, operation, reason) \
    ::kova::tqcv_support::throw_on_status((status), (operation), __LINE__, (reason))
// The image-returning form of an operation: `call` writes into `output`, a new Output.
#define KOVA_TQCV_RETURNING(Output, operation, call) \
    ::kova::tqcv_support::make_output<Output>((operation), __LINE__, [&](Output & output) { return (call); })
