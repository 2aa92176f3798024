#pragma once

#include <mutex>

#include "zodezud/async_frame.h"
#include "zodezud/decode_yolov5.h"

namespace kova::detail {

using AnchorInput = std::vector<std::vector<std::vector<int>>>;

// The kinds that take raw YOLOv5 heads with an anchor table. The table is
// guarded by a mutex, so reset_anchors may run while the worker decodes.
class MultiHeadFrame : public AsyncPostFrame {
protected:
    // Throws KovaRuntimeError "invalid argument" unless the first shape has 5 dimensions.
    MultiHeadFrame(const std::vector<std::vector<int>>& shapes, FrameConfig config, Yolov5Options options);

    int check_ready() override;
    int check_batch(const std::vector<Tensor*>& tensors, const PushArgs& args) override;
    // The image's heads ordered by grid width, largest first, with the table they
    // are decoded with. Throws KovaRuntimeError when the table no longer fits them.
    std::vector<HeadView> image_heads(const BatchJob& batch, int j, AnchorTable& anchors) const;

    // Converts a caller's table: each head non-empty, each anchor with 2 values or
    // more (the first two kept). False for a table that cannot be used.
    static bool to_anchor_table(const AnchorInput& input, AnchorTable& table);
    // Classes per box of 5-dimension heads (last dimension minus the 5 box values); 0 otherwise.
    static int class_count_of(const std::vector<std::vector<int>>& shapes) {
        return shapes.empty() || shapes[0].size() != 5 ? 0 : shapes[0][4] - 5;
    }
    void set_anchors(AnchorTable table);
    AnchorTable anchors() const;

    const std::vector<std::vector<int>> shapes_;
    const Yolov5Options options_;

private:
    // 0 when the heads, ordered by width, fit `table`; else logs and gives 50005.
    int check_heads(std::vector<const std::vector<int>*> dims, const AnchorTable& table) const;

    mutable std::mutex anchors_mutex_;
    AnchorTable anchors_;
};

}  // namespace kova::detail
