/*
 * Public face of the engine pre-processing pipeline: each call forwards to the
 * EngineImagePreProcess_CC held in _impl, and the batch getters pick its TQImage or cv::Mat fetch.
 * Facts about the model, such as the graph name, the input size and the output names, are the
 * values the implementation fixed when it loaded the model.
 */
#include "cvwrapper/engine_image_preprocess.h"

#include "decoder_multi/engine_image_preprocess_cc.h"

namespace kova {

EngineImagePreProcess::EngineImagePreProcess(const std::string& tqmodel_path, int tpu_id, bool use_mat_output,
                                             std::vector<int> core_list)
    : _impl(std::make_unique<EngineImagePreProcess_CC>(tqmodel_path, tpu_id, use_mat_output, std::move(core_list))) {}

EngineImagePreProcess::~EngineImagePreProcess() = default;

int EngineImagePreProcess::InitImagePreProcess(kova_resize_type resize_mode, bool bgr2rgb, int queue_in_size,
                                               int queue_out_size) {
    return _impl->InitImagePreProcess(resize_mode, bgr2rgb, queue_in_size, queue_out_size);
}

int EngineImagePreProcess::SetPaddingAtrr(int padding_b, int padding_g, int padding_r, int align) {
    return _impl->SetPaddingAtrr(padding_b, padding_g, padding_r, align);
}

int EngineImagePreProcess::SetConvertAtrr(const AlphaBeta& alpha_beta) { return _impl->SetConvertAtrr(alpha_beta); }

int EngineImagePreProcess::PushImage(int channel_idx, int image_idx, TQImage& image) {
    return _impl->PushImage(channel_idx, image_idx, image);
}

// Throws "not supported" when the object was built with use_mat_output set; GetBatchData_CV is the
// matching call then, and the reverse holds for it.
EngineBatch<TQImage> EngineImagePreProcess::GetBatchData(bool need_d2s) { return _impl->fetch<TQImage>(need_d2s); }

EngineBatch<cv::Mat> EngineImagePreProcess::GetBatchData_CV(bool need_d2s) { return _impl->fetch<cv::Mat>(need_d2s); }

std::tuple<std::vector<TensorPTRWithName>, std::vector<TQImage>, std::vector<int>, std::vector<int>,
           std::vector<std::vector<int>>>
EngineImagePreProcess::GetBatchData_py(bool need_d2s) {
    // The fetched outputs are raw tensor pointers keyed by name. They are flattened into name and
    // tensor pairs, in the order the map iterates, for the Python binding.
    auto [outputs, images, channels, indices, paddings] = GetBatchData(need_d2s);
    std::vector<TensorPTRWithName> named;
    for (auto& [name, tensor] : outputs) named.emplace_back(name, tensor);
    return {std::move(named), std::move(images), std::move(channels), std::move(indices), std::move(paddings)};
}

std::string EngineImagePreProcess::get_graph_name() { return _impl->graph_name; }

int EngineImagePreProcess::get_input_width() { return _impl->input_width; }

int EngineImagePreProcess::get_input_height() { return _impl->input_height; }

std::vector<std::string> EngineImagePreProcess::get_output_names() { return _impl->output_names; }

std::vector<int> EngineImagePreProcess::get_output_shape(const std::string& tensor_name) {
    // Asked of the engine on each call rather than taken from the shapes cached at load.
    return _impl->engine->get_output_shape(_impl->graph_name, tensor_name);
}

void EngineImagePreProcess::exhausted() { _impl->exhausted(); }

// True only after exhausted() was called and every accepted image has been handed out in a fetched
// result.
bool EngineImagePreProcess::get_exhausted_flag() { return _impl->get_exhausted_flag(); }

}  // namespace kova
