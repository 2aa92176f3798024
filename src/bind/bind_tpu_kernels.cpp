/*
 * Exposes three TPU-kernel postprocessors to Python. Each process call accepts either a list of
 * record pointers or a name-to-tensor map. A nonzero status becomes an empty result instead of an
 * exception. Detection results are converted to tuples with nearest edge rounding, and part-NMS
 * results come back as a tuple of three lists. The map forms build records that borrow the map's
 * tensors. The without-decode map form uses only its first entry, and the part-NMS map form
 * requires exactly one entry. Every constructor's module_file defaults to kDefaultKernelModule.
 */
#include <pybind11/stl.h>
#include <spdlog/spdlog.h>

#include "bind/registration.h"
#include "kova/status.h"
#include "kova/tensor.h"
#include "kova/tpu_kernel_api.h"
#include "zodezud/detection_tuples.h"

namespace kova::bind {

namespace {

using TensorMap = std::map<std::string, Tensor*>;
using DetectionLists = std::vector<std::vector<DetectionTuple>>;
using PeakResult = std::tuple<std::vector<std::vector<int>>, std::vector<std::vector<float>>, std::vector<std::vector<int>>>;

DetectionLists to_tuples(int status, const std::vector<std::vector<DeteObjRect>>& lists) {
    // Any nonzero status gives an empty outer list, whatever out holds.
    if (status != 0) return {};
    return detail::detection_tuple_lists(lists, detail::EdgeRounding::nearest);
}

// std::map iterates in key order, so heads reach process sorted by name. For example, "out10"
// comes before "out2".
std::vector<TensorPTRWithName> named(const TensorMap& input) {
    std::vector<TensorPTRWithName> out;
    for (const auto& [name, tensor] : input) out.emplace_back(name, tensor);
    return out;
}

DetectionLists detect_out_list(tpu_kernel_api_yolov5_detect_out& post, std::vector<TensorPTRWithName*> input,
                           float dete_threshold, float nms_threshold, bool release_input) {
    std::vector<TensorPTRWithName> heads;
    // The kernel gets copies of the records, and a null entry becomes a default-constructed
    // record.
    for (const TensorPTRWithName* p : input) heads.push_back(p != nullptr ? *p : TensorPTRWithName{});
    std::vector<std::vector<DeteObjRect>> out;
    // release_input is passed through, so the kernel decides whether to free the inputs.
    const int status = post.process(heads, out, dete_threshold, nms_threshold, release_input);
    // Released tensors are gone: the caller's records must no longer refer to them.
    if (status == 0 && release_input)
        for (TensorPTRWithName* p : input) p->data = nullptr;
    return to_tuples(status, out);
}

// The unnamed bool gives this form the same keyword names as the list form, and its value is
// ignored.
DetectionLists detect_out_map(tpu_kernel_api_yolov5_detect_out& post, TensorMap& input, float dete_threshold,
                          float nms_threshold, bool) {
    // The tensors belong to their Python objects, so they are never released here.
    std::vector<TensorPTRWithName> heads = named(input);
    std::vector<std::vector<DeteObjRect>> out;
    return to_tuples(post.process(heads, out, dete_threshold, nms_threshold, false), out);
}

DetectionLists without_decode(tpu_kernel_api_yolov5_out_without_decode& post, TensorPTRWithName& input,
                          float dete_threshold, float nms_threshold) {
    std::vector<std::vector<DeteObjRect>> out;
    return to_tuples(post.process(input, out, dete_threshold, nms_threshold), out);
}

DetectionLists without_decode_map(tpu_kernel_api_yolov5_out_without_decode& post, TensorMap& input, float dete_threshold,
                              float nms_threshold) {
    // An empty map raises. For a map with several entries, only the first in key order is used and
    // the rest are ignored.
    if (input.empty()) {
        SPDLOG_ERROR("Only support single input, but get {}!", input.size());
        throw KovaRuntimeError("invalid argument");
    }
    TensorPTRWithName first(input.begin()->first, input.begin()->second);
    return without_decode(post, first, dete_threshold, nms_threshold);
}

PeakResult part_nms(tpu_kernel_api_openpose_part_nms& post, TensorPTRWithName& input, std::vector<int> shape,
                    std::vector<float> threshold, std::vector<int> max_peak_num) {
    PeakResult r;
    // process writes the three outputs straight into the tuple's elements. On failure a tuple of
    // three empty lists is returned.
    if (post.process(input, shape, std::get<0>(r), std::get<1>(r), std::get<2>(r), threshold, max_peak_num) != 0)
        return {};
    return r;
}

PeakResult part_nms_map(tpu_kernel_api_openpose_part_nms& post, TensorMap& input, std::vector<int> shape,
                        std::vector<float> threshold, std::vector<int> max_peak_num) {
    // Unlike without_decode_map, a map with two or more entries is rejected too.
    if (input.size() != 1) {
        SPDLOG_ERROR("Only support single input, but get {}!", input.size());
        throw KovaRuntimeError("invalid argument");
    }
    TensorPTRWithName only(input.begin()->first, input.begin()->second);
    return part_nms(post, only, std::move(shape), std::move(threshold), std::move(max_peak_num));
}

}  // namespace

void register_tpu_kernels(py::module_& m) {
    // A Python list matches the list form first. A dict is not a sequence, so it fails that form
    // and falls through to the map form.
    py::class_<tpu_kernel_api_yolov5_detect_out>(m, "tpu_kernel_api_yolov5_detect_out")
        .def(py::init<int, const std::vector<std::vector<int>>&, int, int, std::string>(), py::arg("device_id"),
             py::arg("shapes"), py::arg("network_w") = 640, py::arg("network_h") = 640,
             py::arg("module_file") = kDefaultKernelModule)
        .def("process", &detect_out_list, py::arg("input"), py::arg("dete_threshold"), py::arg("nms_threshold"),
             py::arg("release_input") = false)
        .def("process", &detect_out_map, py::arg("input"), py::arg("dete_threshold"), py::arg("nms_threshold"),
             py::arg("release_input") = false)
        .def("reset_anchors", &tpu_kernel_api_yolov5_detect_out::reset_anchors);
    // process has no keyword names here, so its arguments must be given by position.
    py::class_<tpu_kernel_api_openpose_part_nms>(m, "tpu_kernel_api_openpose_part_nms")
        .def(py::init<int, int, std::string>(), py::arg("device_id"), py::arg("network_c"),
             py::arg("module_file") = kDefaultKernelModule)
        .def("process", &part_nms)
        .def("process", &part_nms_map)
        .def("reset_network_c", &tpu_kernel_api_openpose_part_nms::reset_network_c);
    py::class_<tpu_kernel_api_yolov5_out_without_decode>(m, "tpu_kernel_api_yolov5_out_without_decode")
        .def(py::init<int, const std::vector<int>&, int, int, std::string>(), py::arg("device_id"), py::arg("shapes"),
             py::arg("network_w") = 640, py::arg("network_h") = 640, py::arg("module_file") = kDefaultKernelModule)
        .def("process", &without_decode)
        .def("process", &without_decode_map);
}

}  // namespace kova::bind
