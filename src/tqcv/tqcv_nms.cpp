// Greedy suppression of scored boxes on the vision library.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <pybind11/numpy.h>
#include <spdlog/spdlog.h>

#include "cvwrapper/tqcv.h"
#include "kova/status.h"

namespace kova {

namespace py = pybind11;

namespace {

// Upper bound on the rows the array form accepts; larger inputs are refused before anything is
// allocated.
constexpr py::ssize_t kMaxProposals = 56000;

// Logs the message and throws; the second text becomes the exception's message.
[[noreturn]] void refuse(const char* message, const char* what) {
    SPDLOG_ERROR("{}", message);
    throw KovaTQImageError(what);
}

// Deleter for result blocks obtained from std::malloc, so they go back through std::free.
struct FreeBlock {
    void operator()(tqcv_nms_result* block) const { std::free(block); }
};

}  // namespace

// Returns a block allocated with std::malloc that the caller owns and must release with std::free;
// on any throw the unique_ptr frees it first.
tqcv_nms_result* Tqcv::nms(face_rect_t* proposals, int proposal_size, float threshold) {
    if (proposal_size < 0) refuse("nms: proposal_size must not be negative", "invalid argument");
    // Room for every proposal: nothing the library keeps can fall off the end of the block.
    const size_t bytes = offsetof(tqcv_nms_result, face_rect) + sizeof(face_rect_t) * static_cast<size_t>(proposal_size);
    std::unique_ptr<tqcv_nms_result, FreeBlock> block(static_cast<tqcv_nms_result*>(std::malloc(bytes)));
    if (!block) throw std::bad_alloc();
    const int status = tqcv_nms(raw(), tq_mem_from_system(proposals), proposal_size, threshold,
                                tq_mem_from_system(block.get()));
    if (status != 0) {
        SPDLOG_ERROR("tqcv_nms err={}", status);
        throw KovaTQImageError("tqcv api fail");
    }
    // The kept count must lie in 0..proposal_size before it is trusted to size a copy out of the
    // block.
    if (block->size < 0 || block->size > proposal_size) {
        SPDLOG_ERROR("tqcv_nms kept {} of {} boxes", block->size, proposal_size);
        throw KovaTQImageError("tqcv api fail");
    }
    return block.release();
}

py::array_t<float> Tqcv::nms(FloatArray proposals, float threshold) {
    if (proposals.ndim() != 2) refuse("Input proposal dims must be 2", "invalid argument");
    if (proposals.shape(0) > kMaxProposals) refuse("Input proposal max size is 56000", "not supported");
    if (proposals.shape(1) != 5) {
        refuse("Input proposal shape error, proposal must be [left,top,right,bottom,score]!", "invalid argument");
    }
    // A non C-contiguous array is replaced by a contiguous float32 copy so the rows of five floats
    // lie back to back; reassigning `proposals` keeps that copy alive through the call below.
    if (!(proposals.flags() & py::array::c_style)) {
        proposals = py::module_::import("numpy").attr("ascontiguousarray")(proposals, "float32");
    }
    const int n = static_cast<int>(proposals.shape(0));
    std::unique_ptr<tqcv_nms_result, FreeBlock> block(
        nms(reinterpret_cast<face_rect_t*>(const_cast<float*>(proposals.data())), n, threshold));
    // The result has shape [kept, 5]; the block is freed by FreeBlock once the copy is made and
    // the function returns.
    py::array_t<float> kept({static_cast<py::ssize_t>(block->size), py::ssize_t{5}});
    const char* boxes = reinterpret_cast<const char*>(block.get()) + offsetof(tqcv_nms_result, face_rect);
    std::memcpy(kept.mutable_data(), boxes, sizeof(face_rect_t) * static_cast<size_t>(block->size));
    return kept;
}

}  // namespace kova
