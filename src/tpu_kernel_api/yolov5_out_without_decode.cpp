/*
 * Runs a device kernel over a batched tensor of box_count rows of box_len floats per image and
 * returns one detection list per image. The constructor fixes the batch, box count and box length
 * from the given shape, allocates the record and count tensors and fills the parameter block.
 * process only sets the input address and thresholds for each image and reads the records back
 * through read_kernel_records.
 */
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "kova/status.h"
#include "kova/tensor.h"
#include "kova/tpu_kernel_api.h"
#include "tpu_kernel_api/kernel_function.h"
#include "tpu_kernel_api/kernel_records.h"

namespace kova {

class tpu_kernel_api_yolov5_out_without_decode::tpu_kernel_api_yolov5_out_without_decode_cc {
public:
    // shape is [batch, box_count, box_len] with box_len at least 6; throws KovaRuntimeError
    // otherwise.
    tpu_kernel_api_yolov5_out_without_decode_cc(int device_id, const std::vector<int>& shape, int network_w,
                                                int network_h, const std::string& module_file)
        : device_id(device_id), network_w(network_w), network_h(network_h), shape(shape) {
        if (shape.size() != 3) {
            SPDLOG_ERROR("ERROR Shapes size: {}!", shape.size());
            throw KovaRuntimeError("invalid argument");
        }
        if (shape[0] < 1 || shape[1] < 1 || shape[2] < 6) {
            SPDLOG_ERROR("ERROR Shapes!");
            throw KovaRuntimeError("invalid argument");
        }
        batch_size = shape[0];
        kernel = std::make_unique<detail::KernelFunction>(device_id, module_file,
                                                          "tpu_kernel_api_yolov5_out_without_decode");
        // At least 200 rows, the same value given to block.limit.
        records = std::make_unique<Tensor>(kernel->handle(), std::vector<int>{std::max(shape[1], 200), 7}, TQ_FLOAT32,
                                           true, true);
        count = std::make_unique<Tensor>(kernel->handle(), std::vector<int>{1, 1}, TQ_INT32, true, true);
        std::memset(&block, 0, sizeof(block));
        block.output_addr = detail::device_address(*records);
        block.count_addr = detail::device_address(*count);
        block.batch_num = shape[0];
        block.box_count = shape[1];
        block.box_len = shape[2];
        block.limit = 200;
        block.flag = 0;
        // The larger network side, so 640 for a 640 by 384 network.
        block.max_side = std::max(network_w, network_h);
    }

    // The batch size comes from the constructor, not from the tensor's dims; only the device
    // allocation size is checked. Returns 0, KERNEL_POST_SHAPE_MISMATCH or the kernel status, with
    // out left empty on failure.
    int process(TensorPTRWithName& input, std::vector<std::vector<DeteObjRect>>& out, float dete_threshold,
                float nms_threshold) {
        out.clear();
        const Tensor* t = input.data;
        const uint64_t per_image = static_cast<uint64_t>(shape[1]) * shape[2] * sizeof(float);
        // A null tensor, or one not on the device or not float, gives 0. The check below always
        // rejects 0 because per_image is at least 1 × 6 × 4 = 24 bytes.
        const uint64_t stride = t != nullptr && t->is_dev_data_valid() && t->dtype() == TQ_FLOAT32
                                    ? tq_mem_get_device_size(t->dev_data()) / static_cast<unsigned>(batch_size)
                                    : 0;
        // For example, 25200 boxes of 85 floats need 8568000 bytes per image.
        if (stride < per_image) {
            SPDLOG_ERROR("Input Tensor shape Mismatch!");
            return KERNEL_POST_SHAPE_MISMATCH;
        }
        std::vector<std::vector<DeteObjRect>> lists;
        for (int j = 0; j < batch_size; ++j) {
            // Image j starts j strides past the tensor's device address.
            block.input_addr = detail::device_address(*t) + static_cast<uint64_t>(j) * stride;
            block.nms_threshold = nms_threshold;
            block.conf_threshold = dete_threshold;
            if (int ret = kernel->run(&block, sizeof(block))) return ret;
            // Read before the next run, which reuses the same record and count tensors.
            lists.push_back(detail::read_kernel_records(*records, *count));
        }
        out = std::move(lists);
        return 0;
    }

    int device_id;
    int network_w;
    int network_h;
    // Set from shape[0] in the constructor.
    int batch_size = 0;
    std::vector<int> shape;
    tpu_kernel_yolov5_out_without_decode_params_t block;
    std::unique_ptr<detail::KernelFunction> kernel;
    std::unique_ptr<Tensor> records;
    std::unique_ptr<Tensor> count;
};

// Throws from the implementation on an invalid shape.
tpu_kernel_api_yolov5_out_without_decode::tpu_kernel_api_yolov5_out_without_decode(int device_id,
                                                                                   const std::vector<int>& shapes,
                                                                                   int network_w, int network_h,
                                                                                   std::string module_file)
    : _impl(std::make_unique<tpu_kernel_api_yolov5_out_without_decode_cc>(device_id, shapes, network_w, network_h,
                                                                          module_file)) {}

tpu_kernel_api_yolov5_out_without_decode::~tpu_kernel_api_yolov5_out_without_decode() = default;

int tpu_kernel_api_yolov5_out_without_decode::process(TensorPTRWithName& input,
                                                      std::vector<std::vector<DeteObjRect>>& out,
                                                      float dete_threshold, float nms_threshold) {
    return _impl->process(input, out, dete_threshold, nms_threshold);
}

}  // namespace kova
