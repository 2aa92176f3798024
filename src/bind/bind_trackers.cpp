/*
 * Registers five tracker controller classes as Python classes, each with its constructor's keyword
 * names and defaults. The synchronous controllers expose process, which takes one frame's
 * detections as tuples and returns a vector of TrackTuple. The async controllers instead expose
 * push_data and get_result_npy, and their constructors take queue sizes. DeepSORT forms also take
 * appearance features, either as a list of Tensors or as a list of float lists. Lists from Python
 * are copied into C++ vectors, so changes the C++ side makes to them do not reach the caller's
 * lists.
 */
#include <pybind11/stl.h>

#include "bind/registration.h"
#include "kova/tensor.h"
#include "kova/tracker_controllers.h"
#include "kova/tracker_controllers_async.h"

namespace kova::bind {

namespace {

using FrameDetections = std::vector<DetectionTuple>;
using FloatRows = std::vector<std::vector<float>>;
using Tensors = std::vector<Tensor>;

}  // namespace

void register_trackers(py::module_& m) {
    // Defaults are max_iou_distance 0.7, max_age 30 and n_init 3, the same values the DeepSORT
    // controllers use for these arguments.
    py::class_<sort_tracker_controller>(m, "sort_tracker_controller")
        .def(py::init<float, int, int>(), py::arg("max_iou_distance") = 0.7, py::arg("max_age") = 30,
             py::arg("n_init") = 3)
        .def("process", &sort_tracker_controller::process);

    // Input and result queue sizes are set separately and both default to 10.
    py::class_<sort_tracker_controller_async>(m, "sort_tracker_controller_async")
        .def(py::init<float, int, int, int, int>(), py::arg("max_iou_distance") = 0.7, py::arg("max_age") = 30,
             py::arg("n_init") = 3, py::arg("input_queue_size") = 10, py::arg("result_queue_size") = 10)
        .def("push_data", &sort_tracker_controller_async::push_data)
        .def("get_result_npy", &sort_tracker_controller_async::get_result_npy);

    // The first three arguments have no defaults. The Tensors form of process is registered first,
    // so a list of Tensor objects is matched by it and a list of float lists falls through to the
    // second form.
    py::class_<deepsort_tracker_controller>(m, "deepsort_tracker_controller")
        .def(py::init<float, int, int, float, int, int>(), py::arg("max_cosine_distance"), py::arg("nn_budget"),
             py::arg("k_feature_dim"), py::arg("max_iou_distance") = 0.7, py::arg("max_age") = 30,
             py::arg("n_init") = 3)
        .def("process", static_cast<std::vector<TrackTuple> (deepsort_tracker_controller::*)(const FrameDetections&, Tensors&)>(
                            &deepsort_tracker_controller::process))
        .def("process",
             static_cast<std::vector<TrackTuple> (deepsort_tracker_controller::*)(const FrameDetections&, FloatRows&)>(
                 &deepsort_tracker_controller::process));

    // Takes a single queue_size, where the SORT async controller takes separate input and result
    // sizes. Both push_data forms return an int.
    py::class_<deepsort_tracker_controller_async>(m, "deepsort_tracker_controller_async")
        .def(py::init<float, int, int, float, int, int, int>(), py::arg("max_cosine_distance"), py::arg("nn_budget"),
             py::arg("k_feature_dim"), py::arg("max_iou_distance") = 0.7, py::arg("max_age") = 30,
             py::arg("n_init") = 3, py::arg("queue_size") = 10)
        .def("push_data", static_cast<int (deepsort_tracker_controller_async::*)(const FrameDetections&, Tensors&)>(
                              &deepsort_tracker_controller_async::push_data))
        .def("push_data", static_cast<int (deepsort_tracker_controller_async::*)(const FrameDetections&, FloatRows&)>(
                              &deepsort_tracker_controller_async::push_data))
        .def("get_result_npy", &deepsort_tracker_controller_async::get_result_npy)
        .def("set_processing_timer", &deepsort_tracker_controller_async::set_processing_timer);

    // Both constructor arguments default to 30, and process takes only the detections.
    py::class_<bytetrack_tracker_controller>(m, "bytetrack_tracker_controller")
        .def(py::init<int, int>(), py::arg("frame_rate") = 30, py::arg("track_buffer") = 30)
        .def("process", static_cast<std::vector<TrackTuple> (bytetrack_tracker_controller::*)(const FrameDetections&)>(
                            &bytetrack_tracker_controller::process));
}

}  // namespace kova::bind
