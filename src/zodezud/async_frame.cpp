/*
 * Runs detection post-processing off the caller's thread. push and push_npy check a batch of
 * float32 host tensors and its per-image parameters, then queue it as a BatchJob on the bounded
 * batches_ queue; the first accepted batch starts the worker. The worker decodes each image,
 * suppresses overlapping boxes, maps the survivors back through the image's letterbox and pushes a
 * Result per image onto results_, in image order. get_result pops those results one at a time and
 * rethrows any per-image failure, and stop_worker closes both queues and joins the worker.
 */
#include "zodezud/async_frame.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "internal/gil_release.h"
#include "kova/graph.h"
#include "kova/handle.h"
#include "kova/log.h"
#include "kova/status.h"
#include "zodezud/decode_common.h"
#include "zodezud/detection_tuples.h"

namespace kova::detail {

namespace py = pybind11;

// Host buffers for pushed arrays, reused so that a stream of pushes touches no fresh pages.
class BufferPool {
public:
    // Takes a pooled buffer if one is free, else a new empty one, and resizes it to count. A
    // reused buffer keeps its old values, so callers must overwrite all count elements. The lock
    // covers only the pop.
    std::vector<float> take(size_t count) {
        std::vector<float> buffer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                buffer = std::move(free_.back());
                free_.pop_back();
            }
        }
        buffer.resize(count);
        return buffer;
    }
    void give(std::vector<float> buffer) {
        std::lock_guard<std::mutex> lock(mutex_);
        // At most kKept buffers are stored; with four already kept, a fifth is freed when the
        // parameter goes out of scope.
        if (free_.size() < kKept) free_.push_back(std::move(buffer));
    }

private:
    static constexpr size_t kKept = 4;
    std::mutex mutex_;
    std::vector<std::vector<float>> free_;
};

namespace {

// How long the worker and get_result poll before they sleep: longer than decoding one
// output and than a caller's turn between a result and its next push.
constexpr std::chrono::microseconds kSpinBudget{200};

// A float32 tensor over its own copy of host values; decoding reads host memory only, so no
// device memory stands behind it. The buffer goes back to its pool with the tensor.
class HostCopyTensor final : public Tensor {
public:
    // pool_ is declared before values_, so it is already set when values_'s initializer calls take
    // on it. reset_sys_data then points the tensor at the filled copy with the given shape.
    HostCopyTensor(std::shared_ptr<BufferPool> pool, std::vector<int> shape, const float* values, size_t count)
        : Tensor(Handle(), {}, TQ_FLOAT32, false, false), pool_(std::move(pool)), values_(pool_->take(count)) {
        std::memcpy(values_.data(), values, count * sizeof(float));
        reset_sys_data(values_.data(), shape);
    }
    ~HostCopyTensor() override { pool_->give(std::move(values_)); }

private:
    std::shared_ptr<BufferPool> pool_;
    std::vector<float> values_;
};

// Product of every dimension but the first, and 1 for shapes with fewer than two entries: {8,
// 25200, 85} gives 2142000.
int64_t elements_after_first(const std::vector<int>& shape) {
    int64_t n = 1;
    for (size_t i = 1; i < shape.size(); ++i) n *= shape[i];
    return n;
}

}  // namespace

// The later initializers read config_, not the moved-from parameter. A negative max_queue_size
// gives batches_ a capacity of 0 and results_ a capacity of 1, and an empty shape gives a batch
// size of 0.
AsyncPostFrame::AsyncPostFrame(FrameConfig config)
    : config_(std::move(config)),
      batch_size_(config_.shape.empty() ? 0 : config_.shape[0]),
      buffers_(std::make_shared<BufferPool>()),
      batches_(static_cast<size_t>(std::max(config_.max_queue_size, 0)), kSpinBudget),
      results_(static_cast<size_t>(std::max(config_.max_queue_size, 1)), kSpinBudget) {}

AsyncPostFrame::~AsyncPostFrame() { stop_worker(); }

void AsyncPostFrame::stop_worker() {
    if (batches_.closed()) return;
    SPDLOG_INFO("Start Set Thread Exit Flag!");
    batches_.close(CloseMode::discard);  // batches never processed still belong to this object
    results_.close(CloseMode::drain);
    SPDLOG_INFO("End Set Thread Exit Flag, Waiting Thread Exit....");
    if (worker_.started()) {
        // The join lasts until the worker leaves its current batch, so the interpreter lock is
        // released meanwhile and other Python threads keep running.
        GilRelease unlocked;
        worker_.join();
    }
}

// Every per-image list, and the first tensor's leading dimension, must equal the configured batch
// size. With a configured shape {4, ...}, each list needs four entries and the first tensor needs
// shape {4, ...}.
int AsyncPostFrame::check_common(const std::vector<Tensor*>& tensors, const PushArgs& args) const {
    if (tensors.empty()) {
        SPDLOG_ERROR("No input tensor given!");
        return kPostShapeMismatch;
    }
    for (size_t i = 0; i < tensors.size(); ++i) {
        const Tensor* t = tensors[i];
        if (t == nullptr || t->shape().empty() || t->sys_data() == nullptr || t->dtype() != TQ_FLOAT32) {
            SPDLOG_ERROR("Input tensor must be float32 with host memory!");
            return kPostShapeMismatch;
        }
        // Each tensor is deleted once after its batch, so none may come twice.
        if (std::find(tensors.begin(), tensors.begin() + static_cast<std::ptrdiff_t>(i), t) !=
            tensors.begin() + static_cast<std::ptrdiff_t>(i)) {
            SPDLOG_ERROR("The same tensor is pushed twice!");
            return kPostShapeMismatch;
        }
    }
    const std::vector<int>& first = tensors[0]->shape();
    const size_t t0 = static_cast<size_t>(first[0]);
    const size_t batch = static_cast<size_t>(batch_size_);
    if (batch != args.channel_idx.size() || batch != args.image_idx.size() || batch != t0 ||
        args.dete_threshold.size() != t0 || args.padding_attr.size() != t0 || args.ost_w.size() != t0 ||
        args.ost_h.size() != t0 || args.nms_threshold.size() != t0) {
        SPDLOG_ERROR("Input shape {}", fmt::join(first, ","));
        SPDLOG_ERROR("Input batch size mismatch, {} vs. {}, {}, {}, {}, {}, {}, {}, {}", batch_size_,
                     args.channel_idx.size(), args.image_idx.size(), t0, args.dete_threshold.size(),
                     args.padding_attr.size(), args.ost_w.size(), args.ost_h.size(), args.nms_threshold.size());
        return kPostBatchMismatch;
    }
    return 0;
}

int AsyncPostFrame::push(const std::vector<Tensor*>& tensors, PushArgs args) {
    // Read while the caller still holds the interpreter lock, under which Python changes
    // the environment, so the worker never calls getenv racing a setenv.
    const bool dump = config_.dump_prefix != nullptr && get_dump_io_flag();
    GilRelease unlocked;
    if (int status = check_ready()) return status;
    if (int status = check_common(tensors, args)) return status;
    if (int status = check_batch(tensors, args)) return status;
    for (size_t j = 0; j < args.image_idx.size(); ++j) {
        const std::vector<float>& thr = args.dete_threshold[j];
        const std::vector<int>& pad = args.padding_attr[j];
        // padding_attr holds left, top, width and height, as push_npy builds it. The padding width
        // and height and both ost sizes must be at least 1.
        if (thr.empty() || pad.size() < 4 || pad[2] < 1 || pad[3] < 1 || args.ost_w[j] < 1 || args.ost_h[j] < 1) {
            SPDLOG_ERROR("Image {}: empty dete_threshold, padding_attr without 4 values, or a size below 1!", j);
            return kPostBatchMismatch;
        }
        // With threshold_classes set to 80, an image may give one shared threshold or exactly 80;
        // any other count is refused.
        if (config_.threshold_classes > 0 && thr.size() != 1 &&
            thr.size() != static_cast<size_t>(config_.threshold_classes)) {
            SPDLOG_ERROR("dete_threshold count Mismatch!");
            return kPostShapeMismatch;
        }
    }

    BatchJob job;
    job.dump = dump;
    for (size_t j = 0; j < args.image_idx.size(); ++j) {
        const std::vector<int>& pad = args.padding_attr[j];
        job.images.push_back({args.channel_idx[j], args.image_idx[j], std::move(args.dete_threshold[j]),
                              args.nms_threshold[j],
                              Letterbox{args.ost_w[j], args.ost_h[j], pad[0], pad[1], pad[2], pad[3]}});
    }
    job.tensors.reserve(tensors.size());
    // Once queued, the job owns these tensors and deletes them after its batch; the worker starts
    // only after the first batch is queued.
    for (Tensor* t : tensors) job.tensors.emplace_back(t);
    if (batches_.push(std::move(job), OnFull::refuse) != PushResult::pushed) {
        for (auto& t : job.tensors) t.release();  // refused: the tensors stay the caller's
        return kPostQueueFull;
    }
    std::call_once(start_once_, [this] { worker_.start([this] { worker_loop(); }, batches_, results_); });
    return 0;
}

int AsyncPostFrame::push_npy(int channel_idx, int image_idx, py::array_t<float> input_data, float dete_threshold,
                             float nms_threshold, int ost_w, int ost_h, int padding_left, int padding_top,
                             int padding_width, int padding_height) {
    py::array_t<float> array = std::move(input_data);
    // Zero-dimensional or non-C-contiguous arrays are copied to a contiguous float32 array, so
    // data() below can be read as size() consecutive floats.
    if (array.ndim() == 0 || !(array.flags() & py::array::c_style))
        array = py::module_::import("numpy").attr("ascontiguousarray")(array, "float32");
    if (array.size() == 0) {
        SPDLOG_ERROR("The shape of the pushed data is incorrect!");
        return kPostShapeMismatch;
    }
    // The values are copied while the interpreter lock is still held, so the Python array may
    // change once the call returns. Every list here has one entry, so check_common accepts the
    // push only when the configured batch size and the array's leading dimension are both 1.
    std::vector<int> shape(array.shape(), array.shape() + array.ndim());
    auto tensor = std::make_unique<HostCopyTensor>(buffers_, shape, array.data(), static_cast<size_t>(array.size()));
    PushArgs args{{channel_idx},
                  {image_idx},
                  {{dete_threshold}},
                  {nms_threshold},
                  {ost_w},
                  {ost_h},
                  {{padding_left, padding_top, padding_width, padding_height}}};
    const int status = push({tensor.get()}, std::move(args));
    if (status == 0) tensor.release();  // the worker owns it now
    return status;
}

void AsyncPostFrame::worker_loop() {
    // The loop ends when pop yields no batch. Each batch's tensors are freed when the batch goes
    // out of scope at the end of an iteration.
    while (std::optional<BatchJob> batch = batches_.pop()) {
        process_batch(*batch);
        // A caller woken by the result may share this core: let it run before the batch's
        // tensors are freed here, which would otherwise delay its result by the release.
        std::this_thread::yield();
    }
}

void AsyncPostFrame::dump_batch(const BatchJob& batch) const {
    if (!batch.dump) return;
    char path[256];
    std::snprintf(path, sizeof(path), "%s_%.0f.dat", config_.dump_prefix, get_current_time_us());
    // Only the first tensor is written, sized from the configured shape: {1, 25200, 85} gives
    // 2142000 floats, with 25200 and 85 passed as the two inner sizes. The configured shape needs
    // at least three entries.
    const int64_t count = batch_size_ * elements_after_first(config_.shape);
    dump_float32_data(path, static_cast<const float*>(batch.tensors[0]->sys_data()), static_cast<int>(count),
                      config_.shape[1], config_.shape[2]);
}

void AsyncPostFrame::process_batch(BatchJob& batch) {
    dump_batch(batch);
    std::vector<DeteObjRect> candidates;
    std::vector<int> kept;
    for (size_t j = 0; j < batch.images.size(); ++j) {
        const ImageJob& image = batch.images[j];
        Result result{{}, image.channel_idx, image.image_idx, {}};
        // Each image yields one Result unless results_ is closed. A thrown error is caught, the
        // image's boxes are emptied and the message is stored for get_result to rethrow.
        try {
            candidates.clear();
            decode_image(batch, static_cast<int>(j), candidates);
            kova_algo_nms_sorted_bboxes(candidates, kept, image.nms_threshold);
            result.boxes.reserve(kept.size());
            // kept holds indices into candidates for the boxes NMS kept. Each is mapped back
            // through the letterbox scale in the configured sized or corner form, with a per-class
            // offset when class_offset is set.
            for (int k : kept) {
                const DeteObjRect& r = candidates[static_cast<size_t>(k)];
                result.boxes.push_back(map_back(r, back_scale(image.letterbox),
                                                config_.sized_map_back ? MapBackForm::sized : MapBackForm::corners,
                                                config_.class_offset ? class_offset(r.class_id) : 0.0f));
            }
        } catch (const std::exception& e) {
            SPDLOG_ERROR("Post-processing of image {} failed: {}", image.image_idx, e.what());
            result.boxes.clear();
            result.error = e.what();
        }
        // Waits for room; once stopping nobody will take it.
        if (results_.push(std::move(result)) == PushResult::closed) return;
    }
}

std::tuple<std::vector<DeteObjRect>, int, int> AsyncPostFrame::get_result() {
    std::optional<Result> popped;
    {
        GilRelease unlocked;
        popped = results_.pop();
    }
    // An empty pop gives empty boxes with channel and image index 0.
    if (!popped) return {{}, 0, 0};
    Result& result = *popped;
    if (!result.error.empty()) throw KovaRuntimeError("post-processing failed: " + result.error);
    return {std::move(result.boxes), result.channel_idx, result.image_idx};
}

std::tuple<std::vector<DetectionTuple>, int, int> AsyncPostFrame::get_result_npy() {
    auto [boxes, channel_idx, image_idx] = get_result();
    // Converts the same result to tuples, rounding box edges to the nearest value; errors from
    // get_result propagate.
    return {detection_tuples(boxes, EdgeRounding::nearest), channel_idx, image_idx};
}

}  // namespace kova::detail
