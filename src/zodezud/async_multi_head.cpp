/*
 * Checks and slices raw YOLOv5 head tensors against an anchor table that may be replaced while the
 * worker runs. The push-time checks and the worker's image_heads each take their own copy of the
 * table under anchors_mutex_ and run the same check_heads. Both paths stable-sort heads by grid
 * width, largest first, so head k always meets table row k and heads of equal width keep their
 * pushed order.
 */
#include "zodezud/async_multi_head.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "kova/status.h"

namespace kova::detail {

namespace {

// The base class is built before shapes_ exists, so the first head's shape goes into the config
// here; an empty list gives an empty shape, and the constructor body then throws.
FrameConfig with_first_shape(FrameConfig config, const std::vector<std::vector<int>>& shapes) {
    config.shape = shapes.empty() ? std::vector<int>{} : shapes[0];
    return config;
}

template <typename T, typename Width>
void order_by_width(std::vector<T>& heads, Width width) {
    std::stable_sort(heads.begin(), heads.end(), [&](const T& a, const T& b) { return width(a) > width(b); });
}

}  // namespace

MultiHeadFrame::MultiHeadFrame(const std::vector<std::vector<int>>& shapes, FrameConfig config,
                               Yolov5Options options)
    : AsyncPostFrame(with_first_shape(std::move(config), shapes)), shapes_(shapes), options_(options) {
    // Only the first shape is checked here; every pushed head is checked later by check_heads.
    if (shapes.empty() || shapes[0].size() != 5) {
        SPDLOG_ERROR("ERROR DIM, 5 vs. {}!", shapes.empty() ? 0 : shapes[0].size());
        throw KovaRuntimeError("invalid argument");
    }
    if (shapes[0][0] < 1 || options_.class_count < 1) {
        SPDLOG_ERROR("ERROR Shapes!");
        throw KovaRuntimeError("invalid argument");
    }
}

int MultiHeadFrame::check_ready() {
    std::lock_guard<std::mutex> lock(anchors_mutex_);
    if (anchors_.empty()) {
        SPDLOG_ERROR("Anchor size is 0, please reset anchors before push data!");
        return kPostNoAnchors;
    }
    return 0;
}

// dims is taken by value because it is sorted in place below.
int MultiHeadFrame::check_heads(std::vector<const std::vector<int>*> dims, const AnchorTable& table) const {
    // Every head must share the first head's batch size and carry class_count + 5 values per box,
    // e.g. 85 for 80 classes.
    const int batch = (*dims[0])[0];
    for (const std::vector<int>* d : dims) {
        if (d->size() != 5 || (*d)[0] != batch || (*d)[1] < 1 || (*d)[2] < 1 || (*d)[3] < 1 ||
            (*d)[4] != options_.class_count + 5) {
            SPDLOG_ERROR("Input head must be [batch, anchors, h, w, {}] with one batch size!",
                         options_.class_count + 5);
            return kPostShapeMismatch;
        }
    }
    // Fewer heads than table rows are accepted; only the leading rows are then matched.
    if (dims.size() > table.size()) {
        SPDLOG_ERROR("{} heads pushed, but anchors are set for {}!", dims.size(), table.size());
        return kPostShapeMismatch;
    }
    order_by_width(dims, [](const std::vector<int>* d) { return (*d)[3]; });
    for (size_t k = 0; k < dims.size(); ++k) {
        // After sorting, the anchor count of head k must equal the length of row k.
        if (static_cast<size_t>((*dims[k])[1]) != table[k].size()) {
            SPDLOG_ERROR("Head {} has {} anchors, the anchor table {}!", k, (*dims[k])[1], table[k].size());
            return kPostShapeMismatch;
        }
    }
    return 0;
}

int MultiHeadFrame::check_batch(const std::vector<Tensor*>& tensors, const PushArgs&) {
    std::vector<const std::vector<int>*> dims;
    for (const Tensor* t : tensors) dims.push_back(&t->shape());
    return check_heads(std::move(dims), anchors());
}

std::vector<HeadView> MultiHeadFrame::image_heads(const BatchJob& batch, int j, AnchorTable& anchors_out) const {
    // A fresh copy is needed because set_anchors may have run between push and decode; the recheck
    // turns a mismatch into a thrown error instead of a wrong read.
    anchors_out = anchors();
    std::vector<const std::vector<int>*> dims;
    for (const auto& t : batch.tensors) dims.push_back(&t->shape());
    if (check_heads(dims, anchors_out) != 0) throw KovaRuntimeError("anchors changed and no longer fit the heads");
    std::vector<HeadView> heads;
    for (const auto& t : batch.tensors) {
        const std::vector<int>& d = t->shape();
        // Computed in 64 bits. A [2, 3, 20, 20, 85] head holds 3 * 20 * 20 * 85 = 102000 floats
        // per image, so image 1 starts at float 102000.
        const int64_t per_image = static_cast<int64_t>(d[1]) * d[2] * d[3] * d[4];
        heads.push_back({static_cast<const float*>(t->sys_data()) + j * per_image, d[1], d[2], d[3], d[4]});
    }
    order_by_width(heads, [](const HeadView& h) { return h.w; });
    return heads;
}

bool MultiHeadFrame::to_anchor_table(const AnchorInput& input, AnchorTable& table) {
    // Cleared first, so a false return may leave only the heads converted before the failing one.
    table.clear();
    if (input.empty()) return false;
    for (const auto& head : input) {
        if (head.empty()) return false;
        std::vector<std::array<int, 2>> pairs;
        for (const auto& anchor : head) {
            if (anchor.size() < 2) return false;
            pairs.push_back({anchor[0], anchor[1]});
        }
        table.push_back(std::move(pairs));
    }
    return true;
}

void MultiHeadFrame::set_anchors(AnchorTable table) {
    std::lock_guard<std::mutex> lock(anchors_mutex_);
    anchors_ = std::move(table);
}

AnchorTable MultiHeadFrame::anchors() const {
    std::lock_guard<std::mutex> lock(anchors_mutex_);
    return anchors_;
}

}  // namespace kova::detail
