/*
 * Runs a device kernel once per image of a batched four-dimensional float tensor and copies its
 * per-channel counts, scores and coordinates back to the host. The implementation class keeps one
 * parameter block across calls. The constructor and reset_network_c set the channel count and the
 * address of a device count tensor of that size. process sets each image's addresses, size,
 * threshold and peak limit before each run. After a run, scores and coordinates are read out of
 * that image's own input memory.
 */
#include <spdlog/spdlog.h>

#include <cstring>

#include "kova/status.h"
#include "kova/tensor.h"
#include "kova/tpu_kernel_api.h"
#include "tpu_kernel_api/kernel_function.h"

namespace kova {

// Owns the kernel, the count tensor and the per-image scratch tensor; the public class forwards
// every call to it.
class tpu_kernel_api_openpose_part_nms::tpu_kernel_api_openpose_part_nms_cc {
public:
    // Throws KovaRuntimeError when network_c is below 1. The kernel is loaded before make_counts
    // because make_counts allocates through the kernel's handle.
    tpu_kernel_api_openpose_part_nms_cc(int device_id, int network_c, const std::string& module_file)
        : device_id(device_id), network_c(network_c) {
        if (network_c < 1) {
            SPDLOG_ERROR("ERROR channel size: {}!", network_c);
            throw KovaRuntimeError("invalid argument");
        }
        // Zeroing leaves every field that is not set here or in process at 0.
        std::memset(&block, 0, sizeof(block));
        block.channels = network_c;
        kernel = std::make_unique<detail::KernelFunction>(device_id, module_file,
                                                          "tpu_kernel_api_openpose_part_nms_postprocess");
        make_counts();
    }

    // Makes a new count tensor so its size follows the new channel count, because process reads
    // network_c counts from it. A value below 1 returns KERNEL_POST_COUNT_MISMATCH and changes
    // nothing.
    int reset_network_c(int c) {
        if (c < 1) {
            SPDLOG_ERROR("ERROR channel size: {}!", c);
            return KERNEL_POST_COUNT_MISMATCH;
        }
        network_c = c;
        make_counts();
        block.channels = c;
        return 0;
    }

    // shape is [width, height], and threshold and max_peak_num hold one value per batch image.
    // Returns 0, a KERNEL_POST_* status, or the first failing kernel or copy status. On failure
    // the result vectors keep whatever earlier images filled.
    int process(TensorPTRWithName& input, std::vector<int>& shape, std::vector<std::vector<int>>& num_result,
                std::vector<std::vector<float>>& score_out_result, std::vector<std::vector<int>>& coor_out_result,
                std::vector<float>& threshold, std::vector<int>& max_peak_num) {
        if (shape.size() != 2) {
            SPDLOG_ERROR("ERROR shape size: {}, Only support dim2[width, height]!", shape.size());
            return KERNEL_POST_COUNT_MISMATCH;
        }
        const Tensor* t = input.data;
        if (t == nullptr || t->shape().size() != 4 || !t->is_dev_data_valid() || t->shape()[0] < 1 ||
            t->dtype() != TQ_FLOAT32) {
            SPDLOG_ERROR("Input Tensor shape Mismatch!");
            return KERNEL_POST_SHAPE_MISMATCH;
        }
        const int batch = t->shape()[0];
        if (threshold.size() != static_cast<size_t>(batch) || max_peak_num.size() != static_cast<size_t>(batch)) {
            SPDLOG_ERROR("Input threshold or max_peak_num shape Mismatch!");
            return KERNEL_POST_COUNT_MISMATCH;
        }
        const int width = shape[0];
        const int height = shape[1];
        // This is each image's share of the device allocation. It must hold network_c planes of
        // width by height floats: 19 channels at 46 by 46 need 19·46·46·4 = 160816 bytes.
        const uint64_t stride = tq_mem_get_device_size(t->dev_data()) / static_cast<unsigned>(batch);
        if (width < 1 || height < 1 ||
            stride < static_cast<uint64_t>(network_c) * width * height * sizeof(float)) {
            SPDLOG_ERROR("Input Tensor shape Mismatch!");
            return KERNEL_POST_SHAPE_MISMATCH;
        }
        // Holds one entry per image, emptied first so nothing from a previous call remains.
        num_result.assign(static_cast<size_t>(batch), {});
        score_out_result.assign(static_cast<size_t>(batch), {});
        coor_out_result.assign(static_cast<size_t>(batch), {});
        for (int j = 0; j < batch; ++j) {
            const uint64_t address = detail::device_address(*t) + static_cast<uint64_t>(j) * stride;
            // A new scratch tensor of channel, height and width is made for each image and its
            // address is handed to the kernel. The previous tensor is released when the pointer is
            // replaced.
            work = std::make_unique<Tensor>(kernel->handle(), std::vector<int>{network_c, height, width}, TQ_FLOAT32,
                                            false, true);
            block.buffer_addr = detail::device_address(*work);
            block.input_addr = address;
            block.height = height;
            block.width = width;
            block.max_peak_num = max_peak_num[static_cast<size_t>(j)];
            block.threshold = threshold[static_cast<size_t>(j)];
            if (int ret = kernel->run(&block, sizeof(block))) return ret;
            // The counts are copied back whole; the last one is taken as the number of scores and
            // coordinates to read.
            counts->sync_d2s();
            const int32_t* c = static_cast<const int32_t*>(counts->sys_data());
            const int n = std::max(0, c[network_c - 1]);
            auto& scores = score_out_result[static_cast<size_t>(j)];
            auto& coords = coor_out_result[static_cast<size_t>(j)];
            scores.resize(static_cast<size_t>(n));
            coords.resize(static_cast<size_t>(n));
            if (n > 0) {
                // Results come from the input image's device memory: n floats of scores, followed
                // at once by n int32 coordinates.
                if (int ret = copy_back(address, scores.data(), static_cast<unsigned>(n) * sizeof(float))) return ret;
                if (int ret = copy_back(address + static_cast<uint64_t>(n) * sizeof(float), coords.data(),
                                        static_cast<unsigned>(n) * sizeof(int32_t)))
                    return ret;
            }
            // All network_c counts are kept as they came back, negatives included.
            num_result[static_cast<size_t>(j)].assign(c, c + network_c);
        }
        return 0;
    }

private:
    // The block must carry the new tensor's address, so the tensor and network_c stay the same
    // size whenever this runs.
    void make_counts() {
        counts = std::make_unique<Tensor>(kernel->handle(), std::vector<int>{network_c}, TQ_INT32, true, true);
        block.count_addr = detail::device_address(*counts);
    }

    // Copies size bytes from a raw device address into host memory through the kernel's handle and
    // returns the library's status as is.
    int copy_back(uint64_t address, void* dst, unsigned size) {
        tq_mem_desc_t mem{};
        tq_set_device_mem(&mem, size, address);
        if (int ret = tq_memcpy_d2s(kernel->handle().data(), dst, mem)) {
            SPDLOG_ERROR("tq_memcpy_d2s failed, ret: {}", ret);
            return ret;
        }
        return 0;
    }

public:
    int device_id;
    int network_c;
    tpu_kernel_openpose_part_nms_params_t block;
    std::unique_ptr<detail::KernelFunction> kernel;
    std::unique_ptr<Tensor> counts;
    std::unique_ptr<Tensor> work;
};

// Throws from the implementation when network_c is below 1.
tpu_kernel_api_openpose_part_nms::tpu_kernel_api_openpose_part_nms(int device_id, int network_c,
                                                                   std::string module_file)
    : _impl(std::make_unique<tpu_kernel_api_openpose_part_nms_cc>(device_id, network_c, module_file)) {}

// Defined here, where the implementation class is complete, so the unique_ptr can delete it.
tpu_kernel_api_openpose_part_nms::~tpu_kernel_api_openpose_part_nms() = default;

int tpu_kernel_api_openpose_part_nms::reset_network_c(int network_c) { return _impl->reset_network_c(network_c); }

int tpu_kernel_api_openpose_part_nms::process(TensorPTRWithName& input, std::vector<int>& shape,
                                              std::vector<std::vector<int>>& num_result,
                                              std::vector<std::vector<float>>& score_out_result,
                                              std::vector<std::vector<int>>& coor_out_result,
                                              std::vector<float>& threshold, std::vector<int>& max_peak_num) {
    return _impl->process(input, shape, num_result, score_out_result, coor_out_result, threshold, max_peak_num);
}

}  // namespace kova
