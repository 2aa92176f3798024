/*
 * Turns YOLOv5 float32 outputs into per-image box lists on the CPU. The constructor checks the
 * declared shapes, either decoded rows [batch, boxes, 5 + classes] or raw heads [batch, anchors,
 * h, w, 5 + classes]. It picks the lowest-rank form as the one process reads. With three outputs
 * it installs default anchors; otherwise reset_anchors must succeed before process. process
 * matches tensors to the declared shapes and checks the per-image arguments. For each image it
 * then decodes candidates, suppresses overlaps and maps survivors back to original picture
 * coordinates. The public overloads forward to the implementation: tuple forms truncate the
 * records, and map forms pass tensors in key order.
 */
#include "kova/yolov5_post_cpu_opt.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "internal/gil_release.h"
#include "kova/status.h"
#include "kova/tensor.h"
#include "zodezud/decode_common.h"
#include "zodezud/decode_yolov5.h"
#include "zodezud/detection_tuples.h"
#include "zodezud/map_back.h"
#include "zodezud/post_status.h"
#include "zodezud/sync_post_common.h"

namespace kova {

namespace {

// Status codes returned by process and reset_anchors; 0 means success.
constexpr int kMismatch = detail::kPostShapeMismatch;
constexpr int kNoAnchors = detail::kPostNoAnchors;

}  // namespace

class algo_yolov5_post_cpu_opt::algo_yolov5_post_cpu_opt_cc {
public:
    // A rejected shape list logs its size and throws KovaRuntimeError. A constructed object
    // therefore has at least one output, a batch of at least 1 and only positive dimensions.
    // Example: one output [1, 25200, 85] gives class_num 80, batch_size 1, box_num 25200 and
    // min_dim 3.
    algo_yolov5_post_cpu_opt_cc(const std::vector<std::vector<int>>& shapes, int network_w, int network_h)
        : network_w(network_w), network_h(network_h) {
        auto fail = [&] {
            SPDLOG_ERROR("ERROR Shapes size: {}!", shapes.size());
            throw KovaRuntimeError("invalid argument");
        };
        if (shapes.empty() || shapes[0].empty()) fail();
        output_num = static_cast<int>(shapes.size());
        // Read before validation. A last dimension below 5 gives a negative class_num, which the
        // next check rejects. Exactly 5 passes here but is refused later by check_arguments.
        class_num = shapes[0].back() - 5;
        batch_size = shapes[0][0];
        if (class_num < 0 || batch_size < 1) fail();
        for (const auto& s : shapes) {
            // Every output must have rank 3 or 5, the same class count and the same batch size as
            // the first.
            if ((s.size() != 3 && s.size() != 5) || s.back() != class_num + 5 || s[0] != batch_size) fail();
            for (int d : s)
                if (d < 1) fail();
            this->shapes.push_back(s);
        }
        min_dim = static_cast<int>(shapes[0].size());
        int64_t boxes = 0;
        // Each head adds anchors x h x w boxes and each decoded output adds its row count.
        // [1,3,80,80,85], [1,3,40,40,85] and [1,3,20,20,85] give 19200 + 4800 + 1200 = 25200.
        // min_dim_index ends on the first output of the lowest rank.
        for (int i = 0; i < output_num; ++i) {
            const auto& s = shapes[static_cast<size_t>(i)];
            boxes += s.size() == 5 ? static_cast<int64_t>(s[1]) * s[2] * s[3] : s[1];
            if (static_cast<int>(s.size()) < min_dim) {
                min_dim_index = i;
                min_dim = static_cast<int>(s.size());
            }
        }
        if (min_dim == 3 && output_num > 1)
            SPDLOG_WARN(
                "--> WARNING: the current tqmodel has redundant outputs\n              you can remove the redundant "
                "outputs to improve performance\n\n");
        // The sum is kept in 64 bits and range-checked before it is narrowed into box_num.
        if (boxes < 1 || boxes > INT32_MAX) fail();
        box_num = static_cast<int>(boxes);
        // Only three outputs get default anchors. Any other count leaves anchor_num at 0, and
        // process returns kNoAnchors until reset_anchors succeeds.
        if (output_num == 3) {
            anchors = detail::default_yolov5_anchors();
            anchor_num = 3;
        } else {
            SPDLOG_INFO(
                "Using {} output heads. Users should set the anchor size (using reset_anchors function) before "
                "calling!!!.",
                output_num);
        }
        // Equals class_num + 5, the per-row stride that decode_rows walks.
        feature_len = this->shapes[static_cast<size_t>(min_dim_index)].back();
    }

    // Needs one anchor list per output, none of them empty, with at least two values per anchor;
    // only the first two values are kept. On rejection the old table stays and kMismatch is
    // returned. anchor_num is taken from the first head only.
    int reset_anchors(const std::vector<std::vector<std::vector<int>>>& input) {
        detail::GilRelease unlocked;
        bool usable = static_cast<int>(input.size()) == output_num;
        for (const auto& head : input) {
            usable = usable && !head.empty();
            for (const auto& a : head) usable = usable && a.size() >= 2;
        }
        if (!usable) {
            SPDLOG_ERROR("Error anchor size!");
            return kMismatch;
        }
        anchors.clear();
        for (const auto& head : input) {
            std::vector<std::array<int, 2>> pairs;
            for (const auto& a : head) pairs.push_back({a[0], a[1]});
            anchors.push_back(std::move(pairs));
        }
        anchor_num = static_cast<int>(anchors[0].size());
        SPDLOG_INFO("Reset Anchors, output head num:{}, anchor_num:{} .", output_num, anchor_num);
        return 0;
    }

    template <typename Thresholds>
    int process(std::vector<TensorPTRWithName>& input, std::vector<int>& ost_w, std::vector<int>& ost_h,
                std::vector<std::vector<DeteObjRect>>& out, Thresholds& dete_threshold,
                std::vector<float>& nms_threshold, bool keep_aspect, bool multiclass) {
        // Cleared first, so every failing return leaves out empty.
        out.clear();
        // One slot per declared shape, in declaration order, so slot k lines up with anchors[k].
        std::vector<Tensor*> slots(shapes.size(), nullptr);
        if (int status = match_slots(input, slots)) return status;
        // Checked for both forms, so decoded-row models also need an anchor table.
        if (anchor_num == 0 || static_cast<int>(anchors.size()) != output_num) {
            SPDLOG_ERROR("Anchor size: {} vs input num: {}. anchors size Mismatch!", anchors.size(), output_num);
            return kNoAnchors;
        }
        // A slot still null means fewer matching tensors were given than shapes were declared.
        if (std::count(slots.begin(), slots.end(), nullptr) != 0) {
            SPDLOG_ERROR("input_data count Mismatch!");
            return kMismatch;
        }
        if (int status = check_arguments(slots, ost_w, ost_h, dete_threshold, nms_threshold, multiclass))
            return status;
        std::vector<DeteObjRect> boxes;
        for (int j = 0; j < batch_size; ++j) {
            // A single threshold becomes a one-entry list, while a per-image vector is copied.
            // ThresholdList only points into thr, so thr must outlive list.
            const std::vector<float> thr = threshold_list(dete_threshold[static_cast<size_t>(j)]);
            const detail::ThresholdList list{thr.data(), static_cast<int>(thr.size())};
            // With halve_after_scale false, the pad is (n - trunc(ost * r)) / 2.
            const detail::Scaling sc = detail::letterbox_scaling(ost_w[j], ost_h[j], network_w, network_h,
                                                                 keep_aspect, false);
            boxes.clear();
            if (min_dim == 5) decode_heads(slots, j, list, multiclass, boxes);
            else decode_rows(slots[static_cast<size_t>(min_dim_index)], j, list, boxes);
            // Suppression runs on the class-offset coordinates that candidate produced, with width
            // * height areas and 1e-5 added to each overlap extent. map_back then receives the
            // same per-class offset.
            detail::nms_ascending(boxes, nms_threshold[static_cast<size_t>(j)], 0.00001f, false);
            const detail::BackScale back = detail::back_scale(sc, ost_w[j], ost_h[j]);
            for (DeteObjRect& r : boxes)
                r = detail::map_back(r, back, detail::MapBackForm::outer_clip, detail::class_offset(r.class_id));
            // out receives a copy, so boxes can be cleared and reused for the next image.
            out.push_back(boxes);
        }
        return 0;
    }

private:
    // These overloads let one process template take either a single threshold per image or a
    // per-class list per image.
    static std::vector<float> threshold_list(float t) { return {t}; }
    static const std::vector<float>& threshold_list(const std::vector<float>& t) { return t; }
    static size_t threshold_count(float) { return 1; }
    static size_t threshold_count(const std::vector<float>& t) { return t.size(); }

    // Each tensor must be non-null, in host memory, float32, of rank min_dim and of the declared
    // batch size. When two declared shapes are equal, input order decides which tensor meets which
    // anchor table; the map overloads supply name order. A tensor left without a free matching
    // slot is a mismatch.
    int match_slots(const std::vector<TensorPTRWithName>& input, std::vector<Tensor*>& slots) const {
        for (const TensorPTRWithName& named : input) {
            const Tensor* t = named.data;
            if (t == nullptr || t->sys_data() == nullptr || t->dtype() != TQ_FLOAT32 ||
                static_cast<int>(t->shape().size()) != min_dim) {
                SPDLOG_ERROR("Input Tensor shape Mismatch!");
                return kMismatch;
            }
            if (t->shape()[0] != batch_size) {
                SPDLOG_ERROR("Input Batch Size Mismatch!");
                return kMismatch;
            }
            // A tensor takes the first free slot of its shape, so equal shapes each get one.
            bool placed = false;
            for (size_t k = 0; k < shapes.size() && !placed; ++k) {
                if (slots[k] == nullptr && shapes[k].size() == static_cast<size_t>(min_dim) &&
                    std::equal(shapes[k].begin(), shapes[k].end(), t->shape().begin())) {
                    slots[k] = named.data;
                    placed = true;
                }
            }
            if (!placed) {
                SPDLOG_ERROR("Input Tensor shape Mismatch!");
                return kMismatch;
            }
        }
        return 0;
    }

    // Only the first batch_size entries of each vector are read, and longer vectors are accepted.
    // With multiclass NMS, a per-image list must hold one threshold or exactly class_num. Raw
    // heads must each carry as many anchors as their table holds. A class_num of 0, which the
    // constructor accepts, is refused here.
    template <typename Thresholds>
    int check_arguments(const std::vector<Tensor*>& slots, const std::vector<int>& ost_w,
                        const std::vector<int>& ost_h, const Thresholds& thr, const std::vector<float>& nms,
                        bool multiclass) const {
        const size_t batch = static_cast<size_t>(batch_size);
        if (ost_w.size() < batch || ost_h.size() < batch || thr.size() < batch || nms.size() < batch) {
            SPDLOG_ERROR("ost_w, ost_h, dete_threshold and nms_threshold need {} entries!", batch);
            return kMismatch;
        }
        for (size_t j = 0; j < batch; ++j) {
            const size_t n = threshold_count(thr[j]);
            if (ost_w[j] < 1 || ost_h[j] < 1 || n == 0) {
                SPDLOG_ERROR("Image {}: a size below 1 or an empty dete_threshold!", j);
                return kMismatch;
            }
            if (multiclass && n != 1 && n != static_cast<size_t>(class_num)) {
                SPDLOG_ERROR("dete_threshold count Mismatch!");
                return kMismatch;
            }
        }
        // decode_rows picks a single class per row, so multiclass is refused for this form.
        if (min_dim == 3) {
            if (multiclass) {
                SPDLOG_ERROR("Multi-class NMS needs raw output heads!");
                return kMismatch;
            }
            if (shapes[static_cast<size_t>(min_dim_index)][1] != box_num) {
                SPDLOG_ERROR("The decoded output holds {} boxes, the outputs {}!",
                             shapes[static_cast<size_t>(min_dim_index)][1], box_num);
                return kMismatch;
            }
        } else {
            for (size_t k = 0; k < slots.size(); ++k) {
                if (static_cast<size_t>(slots[k]->shape()[1]) != anchors[k].size()) {
                    SPDLOG_ERROR("Head {} has {} anchors, the anchor table {}!", k, slots[k]->shape()[1],
                                 anchors[k].size());
                    return kMismatch;
                }
            }
        }
        if (class_num < 1) {
            SPDLOG_ERROR("The outputs hold no class scores!");
            return kMismatch;
        }
        return 0;
    }

    // Candidate of class c; the near edges are clipped at 0, the far edges stay.
    static DeteObjRect candidate(int c, float score, float cx, float cy, float bw, float bh) {
        const float off = detail::class_offset(c);
        const float x1 = cx - 0.5f * bw + off;
        const float y1 = cy - 0.5f * bh + off;
        DeteObjRect r;
        r.class_id = c;
        r.score = score;
        r.x1 = std::max(0.0f, x1);
        r.y1 = std::max(0.0f, y1);
        r.x2 = x1 + bw;
        r.y2 = y1 + bh;
        r.width = r.x2 - r.x1;
        r.height = r.y2 - r.y1;
        return r;
    }

    // Views image j in each head, offset by anchors x h x w x features per image.
    // for_each_logit_cell then visits the cells with their obj and decoded centre box. Class
    // logits start after the five box and object values, and scores are obj times the sigmoid of
    // the class logit. Multiclass adds one candidate per passing class; otherwise only the class
    // that first_positive_max returns is tested.
    void decode_heads(const std::vector<Tensor*>& slots, int j, const detail::ThresholdList& thr, bool multiclass,
                      std::vector<DeteObjRect>& out) const {
        std::vector<detail::HeadView> heads;
        for (const Tensor* slot : slots) {
            const std::vector<int>& d = slot->shape();
            const int64_t per_image = static_cast<int64_t>(d[1]) * d[2] * d[3] * d[4];
            heads.push_back({static_cast<const float*>(slot->sys_data()) + j * per_image, d[1], d[2], d[3], d[4]});
        }
        detail::for_each_logit_cell(heads, anchors, network_w, network_h, thr,
                                    [&](const float* t, float obj, const detail::CellBox& b) {
            const float* s = t + 5;
            if (multiclass) {
                for (int cls = 0; cls < class_num; ++cls)
                    if (detail::logit_passes(s[cls], obj, thr.of_class(cls)))
                        out.push_back(candidate(cls, obj * sigmoid(s[cls]), b.cx, b.cy, b.w, b.h));
            } else {
                float best;
                const int cls = detail::first_positive_max(s, class_num, best);
                if (detail::logit_passes(s[cls], obj, thr.of_class(cls)))
                    out.push_back(candidate(cls, obj * sigmoid(s[cls]), b.cx, b.cy, b.w, b.h));
            }
        });
    }

    // Rows are already decoded as centre x, centre y, width, height, obj, then the class scores;
    // they are feature_len apart, with box_num rows per image. For positive obj, comparing against
    // threshold / obj matches obj * score > threshold. Example: threshold 0.25 and obj 0.5 need a
    // class score above 0.5. For obj 0 and a positive threshold the bound is infinite, so the row
    // is skipped.
    void decode_rows(const Tensor* tensor, int j, const detail::ThresholdList& thr,
                     std::vector<DeteObjRect>& out) const {
        const float* rows = static_cast<const float*>(tensor->sys_data()) + static_cast<int64_t>(j) * box_num * feature_len;
        for (int i = 0; i < box_num; ++i) {
            const float* r = rows + static_cast<int64_t>(i) * feature_len;
            const float obj = r[4];
            float best;
            const int cls = detail::first_positive_max(r + 5, class_num, best);
            if (r[5 + cls] > thr.of_class(cls) / obj) out.push_back(candidate(cls, obj * r[5 + cls], r[0], r[1], r[2], r[3]));
        }
    }

public:
    // Set by the constructor, except anchors and anchor_num, which reset_anchors replaces.
    int network_w;
    int network_h;
    int class_num = 0;
    int batch_size = 0;
    int output_num = 0;
    int min_dim_index = 0;
    int box_num = 0;
    int min_dim = 0;
    int feature_len = 0;
    int anchor_num = 0;
    std::vector<std::vector<int>> shapes;
    detail::AnchorTable anchors;
};

namespace {

// The tuple forms of process: truncated records, or empty when processing failed.
template <class Thresholds>
std::vector<std::vector<DetectionTuple>> tuples_of(algo_yolov5_post_cpu_opt& post, std::vector<TensorPTRWithName>& input,
                                                   std::vector<int>& ost_w, std::vector<int>& ost_h,
                                                   Thresholds& dete_threshold, std::vector<float>& nms_threshold,
                                                   bool input_keep_aspect_ratio, bool input_use_multiclass_nms) {
    // Calls the status-returning process for either threshold form and truncates each edge. A
    // nonzero status yields an empty outer list rather than an exception.
    std::vector<std::vector<DeteObjRect>> out;
    if (post.process(input, ost_w, ost_h, out, dete_threshold, nms_threshold, input_keep_aspect_ratio,
                     input_use_multiclass_nms) != 0)
        return {};
    return detail::detection_tuple_lists(out, detail::EdgeRounding::truncate);
}

// std::map iterates in key order, so the tensors reach match_slots sorted by name.
std::vector<TensorPTRWithName> named_in_order(std::map<std::string, Tensor*>& input) {
    std::vector<TensorPTRWithName> named;
    for (auto& [name, tensor] : input) named.emplace_back(name, tensor);
    return named;
}

}  // namespace

algo_yolov5_post_cpu_opt::algo_yolov5_post_cpu_opt(const std::vector<std::vector<int>>& shapes, int network_w,
                                                   int network_h)
    : _impl(std::make_unique<algo_yolov5_post_cpu_opt_cc>(shapes, network_w, network_h)) {}

// Defined here, where the implementation class is complete, so the unique_ptr can destroy it.
algo_yolov5_post_cpu_opt::~algo_yolov5_post_cpu_opt() = default;

int algo_yolov5_post_cpu_opt::reset_anchors(std::vector<std::vector<std::vector<int>>> anchors_new) {
    return _impl->reset_anchors(anchors_new);
}

// Both record overloads forward to the same template and differ only in the threshold type.
int algo_yolov5_post_cpu_opt::process(std::vector<TensorPTRWithName>& input, std::vector<int>& ost_w,
                                      std::vector<int>& ost_h, std::vector<std::vector<DeteObjRect>>& out,
                                      std::vector<float>& dete_threshold, std::vector<float>& nms_threshold,
                                      bool input_keep_aspect_ratio, bool input_use_multiclass_nms) {
    return _impl->process(input, ost_w, ost_h, out, dete_threshold, nms_threshold, input_keep_aspect_ratio,
                          input_use_multiclass_nms);
}

int algo_yolov5_post_cpu_opt::process(std::vector<TensorPTRWithName>& input, std::vector<int>& ost_w,
                                      std::vector<int>& ost_h, std::vector<std::vector<DeteObjRect>>& out,
                                      std::vector<std::vector<float>>& dete_threshold,
                                      std::vector<float>& nms_threshold, bool input_keep_aspect_ratio,
                                      bool input_use_multiclass_nms) {
    return _impl->process(input, ost_w, ost_h, out, dete_threshold, nms_threshold, input_keep_aspect_ratio,
                          input_use_multiclass_nms);
}

std::vector<std::vector<DetectionTuple>> algo_yolov5_post_cpu_opt::process(
    std::vector<TensorPTRWithName>& input, std::vector<int>& ost_w, std::vector<int>& ost_h,
    std::vector<float>& dete_threshold, std::vector<float>& nms_threshold, bool input_keep_aspect_ratio,
    bool input_use_multiclass_nms) {
    return tuples_of(*this, input, ost_w, ost_h, dete_threshold, nms_threshold, input_keep_aspect_ratio,
                     input_use_multiclass_nms);
}

std::vector<std::vector<DetectionTuple>> algo_yolov5_post_cpu_opt::process(
    std::vector<TensorPTRWithName>& input, std::vector<int>& ost_w, std::vector<int>& ost_h,
    std::vector<std::vector<float>>& dete_threshold, std::vector<float>& nms_threshold, bool input_keep_aspect_ratio,
    bool input_use_multiclass_nms) {
    return tuples_of(*this, input, ost_w, ost_h, dete_threshold, nms_threshold, input_keep_aspect_ratio,
                     input_use_multiclass_nms);
}

std::vector<std::vector<DetectionTuple>> algo_yolov5_post_cpu_opt::process(
    std::map<std::string, Tensor*>& input, std::vector<int>& ost_w, std::vector<int>& ost_h,
    std::vector<float>& dete_threshold, std::vector<float>& nms_threshold, bool input_keep_aspect_ratio,
    bool input_use_multiclass_nms) {
    // Rebuilt as named tensors in key order and sent through the vector overload.
    std::vector<TensorPTRWithName> named = named_in_order(input);
    return process(named, ost_w, ost_h, dete_threshold, nms_threshold, input_keep_aspect_ratio,
                   input_use_multiclass_nms);
}

std::vector<std::vector<DetectionTuple>> algo_yolov5_post_cpu_opt::process(
    std::map<std::string, Tensor*>& input, std::vector<int>& ost_w, std::vector<int>& ost_h,
    std::vector<std::vector<float>>& dete_threshold, std::vector<float>& nms_threshold, bool input_keep_aspect_ratio,
    bool input_use_multiclass_nms) {
    std::vector<TensorPTRWithName> named = named_in_order(input);
    return process(named, ost_w, ost_h, dete_threshold, nms_threshold, input_keep_aspect_ratio,
                   input_use_multiclass_nms);
}

}  // namespace kova
