#pragma once

namespace kova::detail {

// Status codes that post-processors return instead of throwing.
enum PostStatus {
    kPostQueueFull = 50001,
    kPostBatchMismatch = 50004,
    kPostShapeMismatch = 50005,
    kPostNoAnchors = 50006,
};

}  // namespace kova::detail
