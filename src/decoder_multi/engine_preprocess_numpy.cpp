/*
 * Turns a fetched batch into Python objects: each output tensor becomes a float32 numpy array
 * keyed by name, and the pictures become either TQImage objects or numpy arrays made from cv::Mat.
 * The blocking fetch runs with the GIL released. Every tensor read out is handed back to the
 * implementation's output pool for later batches.
 */
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <spdlog/spdlog.h>
#include <tq/tqlib.h>

#include "image/tqimage_cc.h"
#include "decoder_multi/engine_image_preprocess_cc.h"
#include "internal/gil_release.h"
#include "kova/status.h"

namespace kova {

namespace py = pybind11;

namespace {

// A float32 array of the output, dequantised with its scale.
py::array_t<float> output_array(Tensor* tensor, float scale) {
    const std::vector<int>& shape = tensor->shape();
    // The array takes the tensor's shape unchanged.
    py::array_t<float> array(std::vector<py::ssize_t>(shape.begin(), shape.end()));
    if (tensor->dtype() == TQ_FLOAT32) {
        // Float32 outputs are copied straight from device memory into the array buffer; the scale
        // is not applied to them.
        const tq_status_t ret = tq_memcpy_d2s_partial(tensor->get_handle().data(), array.mutable_data(),
                                                      tensor->dev_data(),
                                                      static_cast<unsigned int>(tensor->size() * sizeof(float)));
        if (ret != 0) {
            SPDLOG_ERROR("tq_memcpy_d2s_partial(sys_data=%p, dev_data.addr=%p, size=%d)\n");
            throw KovaRuntimeError("tqlib api fail");
        }
    } else {
        // Integer and 16-bit outputs convert at their own element size.
        tensor->sync_d2s();
        // Other types are first synced to host memory, then converted to float with the output's
        // scale.
        tensor->scale_to(array.mutable_data(), scale);
    }
    return array;
}

template <typename Image, typename ImageOut>
py::tuple to_numpy(EngineImagePreProcess::EngineImagePreProcess_CC& impl, ImageOut image_out) {
    EngineBatch<Image> taken;
    {
        detail::GilRelease unlocked;
        // need_d2s is false because output_array moves the data itself. Releasing the GIL lets
        // other Python threads run during the wait.
        taken = impl.fetch<Image>(false);
    }
    auto& [outputs, images, channels, indices, paddings] = taken;
    py::dict arrays;
    // Every tensor is consumed, also when one conversion fails.
    std::vector<std::unique_ptr<Tensor>> pending;
    // Every raw pointer is wrapped before any conversion, so an exception from output_array frees
    // the tensors not yet handled. pending[i] matches the i-th entry because both loops walk the
    // same map.
    for (auto& entry : outputs) pending.emplace_back(entry.second);
    size_t i = 0;
    // A tensor read out goes back to the pipeline; one whose read failed is deleted.
    for (auto& [name, tensor] : outputs) {
        std::unique_ptr<Tensor>& owned = pending[i++];
        arrays[py::str(name)] = output_array(owned.get(), impl.output_scales.at(name));
        // recycle_output takes ownership, and the unique_ptr is left empty.
        impl.recycle_output(std::move(owned));
    }
    return py::make_tuple(std::move(arrays), image_out(images), channels, indices, paddings);
}

}  // namespace

py::array cvmat_to_numpy_tmp(cv::Mat mat) { return TQImage::TQImage_CC::cvmat_to_numpy(std::move(mat)); }

py::tuple EngineImagePreProcess::GetBatchData_Npy() {
    return to_numpy<TQImage>(*_impl, [](std::vector<TQImage>& images) { return py::cast(std::move(images)); });
}

py::tuple EngineImagePreProcess::GetBatchData_Npy2() {
    return to_numpy<cv::Mat>(*_impl, [](std::vector<cv::Mat>& mats) {
        py::list arrays;
        for (cv::Mat& mat : mats) arrays.append(cvmat_to_numpy_tmp(mat));
        // The matrices are cleared once each has been turned into an array.
        mats.clear();
        return arrays;
    });
}

}  // namespace kova
