#pragma once

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/pybind11.h>

#include "cvwrapper/image_preprocess.h"
#include "kova/export.h"
#include "kova/tensor_with_name.h"

namespace kova {

// One inference result: the output tensors of one launch (created for it; the fetcher owns and
// deletes them), then per image of the batch the pushed image (or its matrix), channel index,
// image index and placement [stx, sty, w, h]. A last partial batch lists only its real images.
template <typename Image>
using EngineBatch = std::tuple<std::map<std::string, Tensor*>, std::vector<Image>, std::vector<int>, std::vector<int>,
                               std::vector<std::vector<int>>>;

// A network behind an image pre-processing pipeline: pushed device images are batched to the
// network's input and run on one inference thread; results are fetched in batch order. Any
// number of threads may push and fetch (each result goes whole to one fetcher). A failure of the
// pipeline or of the network ends the inference thread and the next fetch raises it.
class KOVA_API EngineImagePreProcess {
public:
    // Loads the network on `tpu_id`; engine errors propagate. Only the first graph and its first
    // input (batch, channels, height, width) are used; other inputs are refused.
    EngineImagePreProcess(const std::string& tqmodel_path, int tpu_id, bool use_mat_output = false,
                          std::vector<int> core_list = {});
    // Stops and joins the inference thread and the pipeline; unfetched results are freed.
    ~EngineImagePreProcess();
    EngineImagePreProcess(const EngineImagePreProcess&) = delete;
    EngineImagePreProcess& operator=(const EngineImagePreProcess&) = delete;

    // Creates the pipeline for the network input; a second call stops and replaces the first.
    int InitImagePreProcess(kova_resize_type resize_mode, bool bgr2rgb = false, int queue_in_size = 20,
                            int queue_out_size = 20);
    // 0, or 1 when not initialised.
    int SetPaddingAtrr(int padding_b = 114, int padding_g = 114, int padding_r = 114, int align = 0);
    // Scales the transform by the input scale; 0 applied, 1 not initialised or already set.
    int SetConvertAtrr(const AlphaBeta& alpha_beta);
    // 0 accepted (image moved in), 2 input queue full, 1 not initialised.
    int PushImage(int channel_idx, int image_idx, TQImage& image);

    // Wait for the next result; empty once drained after exhausted() or while stopping.
    EngineBatch<TQImage> GetBatchData(bool need_d2s = true);
    EngineBatch<cv::Mat> GetBatchData_CV(bool need_d2s = true);
    std::tuple<std::vector<TensorPTRWithName>, std::vector<TQImage>, std::vector<int>, std::vector<int>,
               std::vector<std::vector<int>>>
    GetBatchData_py(bool need_d2s = true);
    // Outputs as float32 arrays (scaled); images as TQImage (Npy) or uint8 arrays (Npy2).
    pybind11::tuple GetBatchData_Npy();
    pybind11::tuple GetBatchData_Npy2();

    std::string get_graph_name();
    int get_input_width();
    int get_input_height();
    std::vector<std::string> get_output_names();
    std::vector<int> get_output_shape(const std::string& tensor_name);
    // No more pushes: the last partial batch is run. Throws KovaRuntimeError before initialisation.
    void exhausted();
    // True once exhausted and every pushed image came back in a fetched result.
    bool get_exhausted_flag();

    class EngineImagePreProcess_CC;

private:
    std::unique_ptr<EngineImagePreProcess_CC> _impl;
};

// New uint8 array holding a compact copy of an 8-bit one- or three-channel matrix.
KOVA_API pybind11::array cvmat_to_numpy_tmp(cv::Mat mat);

}  // namespace kova
