/*
 * Exposes the detection post-processors and the DeteObjRect record to Python. The push wrappers
 * forward to each class's push_data, and on status 0 they clear data in the caller's
 * TensorPTRWithName records, because the post-processor now holds the tensors. On any other status
 * the records keep their tensors. The generic registration templates choose a constructor at
 * compile time with is_constructible_v, then add push_data, push_npy and the result getters. The
 * cpu_opt and segmentation classes are registered by hand with synchronous process overloads that
 * take a list of heads or a name-to-tensor map. register_postprocessors is the entry point.
 */
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "bind/registration.h"
#include "kova/detection.h"
#include "kova/postprocess_async.h"
#include "kova/tensor.h"
#include "kova/yolov5_post_cpu_opt.h"
#include "kova/yolov8_seg_post.h"

namespace kova::bind {

namespace {

using IntList = std::vector<int>;
using FloatList = std::vector<float>;
using FloatLists = std::vector<std::vector<float>>;
using Padding = std::vector<std::vector<int>>;
using Anchors = std::vector<std::vector<std::vector<int>>>;
using TensorMap = std::map<std::string, Tensor*>;

// push_data of a single-output kind: on success the post-processor owns the tensor,
// so the caller's record no longer refers to it.
template <typename Post, typename Thresholds>
int push_one(Post& post, IntList channel_idx, IntList image_idx, TensorPTRWithName& input, Thresholds thr,
             FloatList nms, IntList ost_w, IntList ost_h, Padding padding) {
    // Every list argument is taken by value and moved on, but input is passed by reference so that
    // it can be cleared afterwards.
    const int status = post.push_data(std::move(channel_idx), std::move(image_idx), input, std::move(thr),
                                      std::move(nms), std::move(ost_w), std::move(ost_h), std::move(padding));
    // After a successful push, get_data on this record raises "invalid Tensor", because the
    // record's data is now null.
    if (status == 0) input.data = nullptr;
    return status;
}

// The same for a list of head tensors.
template <typename Post, typename Thresholds>
int push_heads(Post& post, IntList channel_idx, IntList image_idx, std::vector<TensorPTRWithName*> inputs,
               Thresholds thr, FloatList nms, IntList ost_w, IntList ost_h, Padding padding) {
    // The post-processor gets copies of the records, and a null entry becomes a
    // default-constructed record. The caller's records are changed only after the status is known.
    std::vector<TensorPTRWithName> heads;
    for (const TensorPTRWithName* p : inputs) heads.push_back(p != nullptr ? *p : TensorPTRWithName{});
    const int status = post.push_data(std::move(channel_idx), std::move(image_idx), std::move(heads), std::move(thr),
                                      std::move(nms), std::move(ost_w), std::move(ost_h), std::move(padding));
    // On success every record in the caller's list is cleared, not just the first.
    if (status == 0)
        for (TensorPTRWithName* p : inputs) p->data = nullptr;
    return status;
}

// Shared keyword names for push_data. Every overload registered through def_named_push accepts the
// same eight names, in this order.
const auto kPushArgs = std::make_tuple(py::arg("channel_idx"), py::arg("image_idx"), py::arg("input_data"),
                                       py::arg("dete_threshold"), py::arg("nms_threshold"), py::arg("ost_w"),
                                       py::arg("ost_h"), py::arg("padding_attr"));

template <typename Cls, typename Fn>
void def_named_push(Cls& cls, Fn fn) {
    // std::apply unpacks the tuple into separate arguments of cls.def, so one definition serves
    // any push_data function.
    std::apply([&](auto... args) { cls.def("push_data", fn, args...); }, kPushArgs);
}

template <typename Post, typename Cls>
void def_results(Cls& cls) {
    // get_result and get_result_npy are registered for every class that uses this helper.
    cls.def("get_result", &Post::get_result).def("get_result_npy", &Post::get_result_npy);
}

template <typename Post, typename Cls>
void def_push_npy(Cls& cls) {
    cls.def("push_npy", &Post::push_npy);
}

// Classes with one output, one threshold per image, positional push_data.
template <typename Post>
void register_single_threshold_kind(py::module_& m, const char* name) {
    // Requires Post to have a push_data that takes a single input record and one threshold list.
    py::class_<Post> cls(m, name);
    // Chosen at compile time: classes with the six-argument constructor get the multiclass-NMS and
    // agnostic flags, and the rest get the four-argument form. Both default to a 640x640 network
    // and a queue size of 20.
    if constexpr (std::is_constructible_v<Post, const IntList&, int, int, int, bool, bool>)
        cls.def(py::init<const IntList&, int, int, int, bool, bool>(), py::arg("shape"), py::arg("network_w") = 640,
                py::arg("network_h") = 640, py::arg("max_queue_size") = 20,
                py::arg("input_use_multiclass_nms") = true, py::arg("agnostic") = false);
    else
        cls.def(py::init<const IntList&, int, int, int>(), py::arg("shape"), py::arg("network_w") = 640,
                py::arg("network_h") = 640, py::arg("max_queue_size") = 20);
    // Only the flat per-image threshold form, and without keyword names, so callers must pass the
    // arguments by position.
    cls.def("push_data", &push_one<Post, FloatList>);
    def_push_npy<Post>(cls);
    def_results<Post>(cls);
}

// shape is one shape per head. The keyword name of the multiclass flag is a parameter because the
// two head classes spell it differently.
template <typename Post>
void register_head_kind(py::module_& m, const char* name, const char* multiclass_name) {
    py::class_<Post> cls(m, name);
    if constexpr (std::is_constructible_v<Post, const std::vector<IntList>&, int, int, int, bool, bool>)
        cls.def(py::init<const std::vector<IntList>&, int, int, int, bool, bool>(), py::arg("shape"),
                py::arg("network_w") = 640, py::arg("network_h") = 640, py::arg("max_queue_size") = 20,
                py::arg(multiclass_name) = true, py::arg("agnostic") = false);
    else
        cls.def(py::init<const std::vector<IntList>&, int, int, int, bool>(), py::arg("shape"),
                py::arg("network_w") = 640, py::arg("network_h") = 640, py::arg("max_queue_size") = 20,
                py::arg(multiclass_name) = true);
    // reset_anchors is bound directly, with no wrapper.
    cls.def("reset_anchors", &Post::reset_anchors);
    // The flat-threshold form is defined first. A call with [0.5, 0.5] matches it, while [[0.5,
    // 0.6]] fails it and falls through to the per-class form below.
    def_named_push(cls, &push_heads<Post, FloatList>);
    def_named_push(cls, &push_heads<Post, FloatLists>);
    def_results<Post>(cls);
}

// Read-only accessors: the record crosses through methods, never as attributes.
void register_detection_record(py::module_& m) {
    // The fields are exposed as methods rather than attributes, so Python reads a score as
    // r.score().
    py::class_<DeteObjRect>(m, "DeteObjRect")
        .def("class_id", [](const DeteObjRect& r) { return r.class_id; })
        .def("score", [](const DeteObjRect& r) { return r.score; })
        .def("x1", [](const DeteObjRect& r) { return r.x1; })
        .def("y1", [](const DeteObjRect& r) { return r.y1; })
        .def("x2", [](const DeteObjRect& r) { return r.x2; })
        .def("y2", [](const DeteObjRect& r) { return r.y2; })
        .def("width", [](const DeteObjRect& r) { return r.width; })
        .def("height", [](const DeteObjRect& r) { return r.height; })
        .def("__repr__", [](const DeteObjRect& r) {
            // py::str.format fills the placeholders in order, giving for example
            // DeteObjRect(class_id=2, score=0.9, x1=...).
            return py::str("DeteObjRect(class_id={}, score={}, x1={}, y1={}, x2={}, y2={}, width={}, height={})")
                .format(r.class_id, r.score, r.x1, r.y1, r.x2, r.y2, r.width, r.height);
        });
}

// Registered by hand because it needs both threshold forms with keyword names, which
// register_single_threshold_kind does not provide.
void register_yolov5_1output(py::module_& m) {
    using Post = algo_yolov5_post_1output;
    py::class_<Post> cls(m, "algo_yolov5_post_1output");
    cls.def(py::init<const IntList&, int, int, int, bool, bool>(), py::arg("shape"), py::arg("network_w") = 640,
            py::arg("network_h") = 640, py::arg("max_queue_size") = 20, py::arg("input_use_multiclass_nms") = true,
            py::arg("agnostic") = false);
    def_named_push(cls, &push_one<Post, FloatList>);
    def_named_push(cls, &push_one<Post, FloatLists>);
    def_push_npy<Post>(cls);
    def_results<Post>(cls);
}

// process is synchronous and keeps the interpreter lock. Its four overloads cover a head list or a
// name-to-tensor map, each with per-image or per-class thresholds. The constructor keyword is
// shapes, not shape.
void register_yolov5_cpu_opt(py::module_& m) {
    using Post = algo_yolov5_post_cpu_opt;
    using Heads = std::vector<TensorPTRWithName>;
    py::class_<Post>(m, "algo_yolov5_post_cpu_opt")
        .def(py::init<const std::vector<IntList>&, int, int>(), py::arg("shapes"), py::arg("network_w") = 640,
             py::arg("network_h") = 640)
        .def("process", py::overload_cast<Heads&, IntList&, IntList&, FloatList&, FloatList&, bool, bool>(&Post::process))
        .def("process", py::overload_cast<Heads&, IntList&, IntList&, FloatLists&, FloatList&, bool, bool>(&Post::process))
        .def("process", py::overload_cast<TensorMap&, IntList&, IntList&, FloatList&, FloatList&, bool, bool>(&Post::process))
        .def("process",
             py::overload_cast<TensorMap&, IntList&, IntList&, FloatLists&, FloatList&, bool, bool>(&Post::process))
        .def("reset_anchors", &Post::reset_anchors);
}

// The constructor takes network_h before network_w, the reverse of every other class in this file.
void register_yolov8_seg(py::module_& m) {
    using Post = algo_yolov8_seg_post_tpu_opt;
    py::class_<Post>(m, "algo_yolov8_seg_post_tpu_opt")
        .def(py::init<const std::string&, int, const IntList&, const IntList&, int, int>(), py::arg("tqmodel_file"),
             py::arg("dev_id"), py::arg("detection_shape"), py::arg("segmentation_shape"), py::arg("network_h"),
             py::arg("network_w"))
        .def("process", py::overload_cast<TensorPTRWithName&, TensorPTRWithName&, int&, int&, float&, float&, bool,
                                          bool>(&Post::process))
        .def("process",
             py::overload_cast<TensorMap&, TensorMap&, int&, int&, float&, float&, bool, bool>(&Post::process));
}

}  // namespace

// Five classes go through the generic templates; the record and the other three classes are
// registered by hand.
void register_postprocessors(py::module_& m) {
    register_detection_record(m);
    register_yolov5_1output(m);
    // The yolov8 and yolox kinds differ only in which constructor the if constexpr in the template
    // picks.
    register_single_threshold_kind<algo_yolov8_post_1output_async>(m, "algo_yolov8_post_1output_async");
    register_single_threshold_kind<algo_yolov8_post_cpu_opt_1output_async>(
        m, "algo_yolov8_post_cpu_opt_1output_async");
    register_head_kind<algo_yolov5_post_3output>(m, "algo_yolov5_post_3output", "input_use_multiclass_nms");
    register_head_kind<algo_yolov5_post_cpu_opt_async>(m, "algo_yolov5_post_cpu_opt_async", "use_multiclass_nms");
    register_single_threshold_kind<algo_yolox_post>(m, "algo_yolox_post");
    register_yolov5_cpu_opt(m);
    register_yolov8_seg(m);
}

}  // namespace kova::bind
