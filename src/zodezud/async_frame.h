#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/numpy.h>

#include "internal/bounded_queue.h"
#include "internal/worker.h"
#include "kova/detection.h"
#include "kova/tensor.h"
#include "kova/tensor_with_name.h"
#include "zodezud/map_back.h"
#include "zodezud/post_status.h"

namespace kova::detail {

class BufferPool;

// The per-batch arguments of push_data, one entry per image.
struct PushArgs {
    std::vector<int> channel_idx;
    std::vector<int> image_idx;
    std::vector<std::vector<float>> dete_threshold;
    std::vector<float> nms_threshold;
    std::vector<int> ost_w;
    std::vector<int> ost_h;
    std::vector<std::vector<int>> padding_attr;
};

struct ImageJob {
    int channel_idx;
    int image_idx;
    std::vector<float> dete_threshold;
    float nms_threshold;
    Letterbox letterbox;
};

// One queued batch; owns its tensors from the successful push on.
struct BatchJob {
    std::vector<std::unique_ptr<Tensor>> tensors;
    std::vector<ImageJob> images;
    bool dump = false;  // the dump switch as it stood at push time
};

// What differs between the kinds that the frame itself handles.
struct FrameConfig {
    std::vector<int> shape;      // single-output kinds: the accepted shape; else the first head's
    int max_queue_size;
    const char* dump_prefix;     // null: the kind never dumps
    bool multi_head;
    bool class_offset;           // remove c * 7680 after NMS
    bool sized_map_back;         // YOLOX maps back through the box size
    int threshold_classes;       // > 0: in multi-class mode a list must hold 1 or this many values
};

// The queues, worker and stop handshake shared by the six asynchronous
// post-processors; each kind supplies its checks and its decode step.
class AsyncPostFrame {
public:
    virtual ~AsyncPostFrame();
    AsyncPostFrame(const AsyncPostFrame&) = delete;
    AsyncPostFrame& operator=(const AsyncPostFrame&) = delete;

    // Queues one batch; 0, or a status with nothing queued and the tensors still the caller's.
    int push(const std::vector<Tensor*>& tensors, PushArgs args);
    // One image from numpy, wrapped in a tensor of its own on device 0.
    int push_npy(int channel_idx, int image_idx, pybind11::array_t<float> input_data, float dete_threshold,
                 float nms_threshold, int ost_w, int ost_h, int padding_left, int padding_top, int padding_width,
                 int padding_height);
    // The oldest finished image; an empty result with indices 0 once stopping.
    // Throws KovaRuntimeError when decoding that image failed.
    std::tuple<std::vector<DeteObjRect>, int, int> get_result();
    std::tuple<std::vector<DetectionTuple>, int, int> get_result_npy();

protected:
    explicit AsyncPostFrame(FrameConfig config);
    // Ends the worker; every derived destructor calls it before its members go.
    void stop_worker();

    // 0 when pushes may proceed (anchors present and alike).
    virtual int check_ready() { return 0; }
    // The kind's checks of the pushed tensors and thresholds; 0 or a status.
    virtual int check_batch(const std::vector<Tensor*>& tensors, const PushArgs& args) = 0;
    // Candidates of image `j` in network input pixels, class offset included.
    virtual void decode_image(BatchJob& batch, int j, std::vector<DeteObjRect>& out) = 0;

    const FrameConfig config_;
    const int batch_size_;
    const std::shared_ptr<BufferPool> buffers_;  // host copies of pushed arrays

private:
    struct Result {
        std::vector<DeteObjRect> boxes;
        int channel_idx;
        int image_idx;
        std::string error;
    };

    int check_common(const std::vector<Tensor*>& tensors, const PushArgs& args) const;
    void worker_loop();
    void process_batch(BatchJob& batch);
    void dump_batch(const BatchJob& batch) const;

    // Batches wait here for the worker; a stop drops those not yet taken.
    BoundedQueue<BatchJob> batches_;
    // Results wait here for get_result; a stop still hands out those already made.
    BoundedQueue<Result> results_;
    std::once_flag start_once_;
    Worker worker_;
};

// The raw tensor pointers of named tensors, in order.
inline std::vector<Tensor*> tensors_of(const std::vector<TensorPTRWithName>& named) {
    std::vector<Tensor*> out;
    out.reserve(named.size());
    for (const auto& n : named) out.push_back(n.data);
    return out;
}

}  // namespace kova::detail
