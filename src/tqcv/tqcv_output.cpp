// Output preparation shared by the image-pair operations, and their failure reporting.
#include <iterator>
#include <string>

#include <spdlog/spdlog.h>

#include "image/descriptor.h"
#include "image/image_strides.h"
#include "cvwrapper/image_types.h"
#include "tqcv/tqcv_support.h"
#include "kova/status.h"

namespace kova::tqcv_support {

namespace {

// Formats that a resize keeps for its output.
bool keeps_format(tq_image_format_ext format) {
    return format == FORMAT_RGB_PLANAR || format == FORMAT_BGR_PLANAR || format == FORMAT_GRAY;
}

// kResize keeps RGB planar, BGR planar or gray and turns any other format into BGR planar; kLinear
// and kWarp keep the input format; every other rule yields BGR planar.
tq_image_format_ext new_format(const tq_image& input, OutputRule rule) {
    switch (rule) {
        case OutputRule::kResize: return keeps_format(input.image_format) ? input.image_format : FORMAT_BGR_PLANAR;
        case OutputRule::kLinear:
        case OutputRule::kWarp: return input.image_format;
        default: return FORMAT_BGR_PLANAR;
    }
}

// Only these rules give a newly created output an explicit first-plane stride.
bool rounds_stride(OutputRule rule) {
    return rule == OutputRule::kResize || rule == OutputRule::kVppFormat || rule == OutputRule::kYuv;
}

}  // namespace

// Row bytes rounded up to a multiple of 64; with a one-byte type, width 100 gives 128 and width
// 640 stays 640.
int rounded_stride(tq_image_data_format_ext dtype, int width) {
    return (image_dtype_size(dtype) * width + 63) / 64 * 64;
}

void prepare_output(Handle& handle, const tq_image& input, TQImage& output, int target_w, int target_h,
                    OutputRule rule) {
    // An existing output is reused: kWarp leaves it untouched, every other rule resets it to the
    // target size.
    if (output.is_created()) {
        if (rule == OutputRule::kWarp) return;
        const bool announced = rule == OutputRule::kResize || rule == OutputRule::kVppFormat ||
                               rule == OutputRule::kFormat;
        // A size change is logged only for the resize, VPP-format and format rules; the reset
        // happens either way.
        if (announced && (output.width() != target_w || output.height() != target_h))
            spdlog::info("output will be reset to {}x{}", target_w, target_h);
        output.reset(target_w, target_h);
        return;
    }
    // Only the first plane gets a stride; a null stride pointer leaves every stride to create.
    PlaneStrides strides{};
    int* stride_arg = nullptr;
    if (rounds_stride(rule)) {
        strides[0] = rounded_stride(input.data_type, target_w);
        stride_arg = strides.data();
    }
    // The descriptor is created first and its memory allocated second.
    output.create(handle, target_h, target_w, new_format(input, rule), input.data_type, stride_arg);
    output.allocate();
}

std::string refused_input(const tq_image& input, const char* call, int status) {
    static const char* const kMeaning[] = {"success", "invalid argument", "device error", "out of device memory",
                                           "out of range", "busy", "not supported"};
    // Statuses 0 to 6 get a name from the table; any other value, negatives included, reads
    // "failure". Status 3 gives "out of device memory".
    const bool known = status >= 0 && status < static_cast<int>(std::size(kMeaning));
    return fmt::format("input ({} {}x{}, {}) refused: {} returned {} ({})", tq_image_format_desc(input.image_format),
                       input.width, input.height, tq_image_dtype_desc(input.data_type), call, status,
                       known ? kMeaning[status] : "failure");
}

void throw_on_status(int status, const char* operation, int line, std::string_view reason) {
    if (status == 0) return;
    spdlog::error("{} {}: {}: {}", ret_to_string(status), "cvwrapper", operation, line);
    // The reason is only used when it is non-empty and the status maps to exception type 0; then
    // KovaUnknownError carries it. In every other case the status is handed to
    // check_return_status.
    if (!reason.empty() && kova_status_to_exception_type(status) == 0) {
        throw KovaUnknownError(fmt::format("Error occurred with status code {}: {}: {}", status, operation, reason));
    }
    check_return_status(status);
}

}  // namespace kova::tqcv_support
