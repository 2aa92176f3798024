/*
 * Macros that, expanded with a class name, define that class's destructor and its public result
 * and push methods outside the class, each forwarding to the object behind _impl and returning its
 * value unchanged. KOVA_FORWARD_ASYNC_RESULTS defaults the destructor where the macro is expanded
 * and forwards both result getters. KOVA_FORWARD_ASYNC_NPY forwards a push of one array. The
 * push_data macros turn per-image lists into one push argument set: the single form wraps one
 * tensor's data in a one-element list, and the head forms collect a list of tensors through
 * detail::tensors_of. These are ordinary non-inline definitions, so each macro may be expanded for
 * a given class in one translation unit only.
 */
#pragma once

// Public methods that every asynchronous kind forwards unchanged to its frame.

#define KOVA_FORWARD_ASYNC_RESULTS(Class)                                                              \
    Class::~Class() = default;                                                                         \
    std::tuple<std::vector<DeteObjRect>, int, int> Class::get_result() { return _impl->get_result(); } \
    std::tuple<std::vector<DetectionTuple>, int, int> Class::get_result_npy() { return _impl->get_result_npy(); }

// The array, scalar thresholds, output size and padding rectangle of one image are passed on as
// they are, with the array moved; the frame's push_npy then copies the array's values into its own
// buffer. In KOVA_FORWARD_ASYNC_PUSH_HEADS the two push_data overloads differ only in
// dete_threshold. A flat list, one value per image, goes through detail::single_threshold_args. A
// list of lists, one list per image, goes through detail::list_threshold_args.
#define KOVA_FORWARD_ASYNC_NPY(Class)                                                                           \
    int Class::push_npy(int channel_idx, int image_idx, pybind11::array_t<float> input_data,                    \
                        float dete_threshold, float nms_threshold, int ost_w, int ost_h, int padding_left,      \
                        int padding_top, int padding_width, int padding_height) {                               \
        return _impl->push_npy(channel_idx, image_idx, std::move(input_data), dete_threshold, nms_threshold,    \
                               ost_w, ost_h, padding_left, padding_top, padding_width, padding_height);        \
    }

// push_data with one threshold per image and one output tensor.
#define KOVA_FORWARD_ASYNC_PUSH_SINGLE(Class)                                                                   \
    int Class::push_data(std::vector<int> channel_idx, std::vector<int> image_idx, TensorPTRWithName input_data, \
                         std::vector<float> dete_threshold, std::vector<float> nms_threshold,                   \
                         std::vector<int> ost_w, std::vector<int> ost_h,                                       \
                         std::vector<std::vector<int>> padding_attr) {                                         \
        return _impl->push({input_data.data},                                                                   \
                           detail::single_threshold_args(std::move(channel_idx), std::move(image_idx),          \
                                                         dete_threshold, std::move(nms_threshold),              \
                                                         std::move(ost_w), std::move(ost_h),                    \
                                                         std::move(padding_attr)));                             \
    }

// Both push_data forms of a multi-head kind (a list of head tensors).
#define KOVA_FORWARD_ASYNC_PUSH_HEADS(Class)                                                                    \
    int Class::push_data(std::vector<int> channel_idx, std::vector<int> image_idx,                              \
                         std::vector<TensorPTRWithName> input_data, std::vector<float> dete_threshold,          \
                         std::vector<float> nms_threshold, std::vector<int> ost_w, std::vector<int> ost_h,      \
                         std::vector<std::vector<int>> padding_attr) {                                         \
        return _impl->push(detail::tensors_of(input_data),                                                      \
                           detail::single_threshold_args(std::move(channel_idx), std::move(image_idx),          \
                                                         dete_threshold, std::move(nms_threshold),              \
                                                         std::move(ost_w), std::move(ost_h),                    \
                                                         std::move(padding_attr)));                             \
    }                                                                                                           \
    int Class::push_data(std::vector<int> channel_idx, std::vector<int> image_idx,                              \
                         std::vector<TensorPTRWithName> input_data,                                             \
                         std::vector<std::vector<float>> dete_threshold, std::vector<float> nms_threshold,      \
                         std::vector<int> ost_w, std::vector<int> ost_h,                                       \
                         std::vector<std::vector<int>> padding_attr) {                                         \
        return _impl->push(detail::tensors_of(input_data),                                                      \
                           detail::list_threshold_args(std::move(channel_idx), std::move(image_idx),            \
                                                       std::move(dete_threshold), std::move(nms_threshold),     \
                                                       std::move(ost_w), std::move(ost_h),                      \
                                                       std::move(padding_attr)));                               \
    }
