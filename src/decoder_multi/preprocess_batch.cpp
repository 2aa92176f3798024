#include <spdlog/spdlog.h>
#include <tq/tqlib.h>

#include "cvwrapper/image_types.h"
#include "decoder_multi/image_preprocess_cc.h"
#include "kova/status.h"

namespace kova {

namespace {

int element_size(tq_image_data_format_ext dtype) { return dtype == DATA_TYPE_EXT_FLOAT32 ? 4 : 1; }

void check_device(tq_status_t ret, const char* what) {
    if (ret != 0) {
        SPDLOG_ERROR("{} failed: {}", what, static_cast<int>(ret));
        throw KovaDeviceError("device memory copy failed");
    }
}

}  // namespace

// The batch tensor owns one block, recycled from earlier batches when one came back.
PreProcessReady ImagePreProcess::ImagePreProcess_CC::new_batch(Handle& handle, const Attributes& attrs) {
    const std::vector<int> shape{batch_size, 3, attrs.out_height, attrs.out_width};
    const tq_data_type_e type = get_tq_data_type_kova(attrs.dtype);
    Tensor tensor = tensor_pool.take(TensorKey{shape, type}, [&] { return Tensor(handle, shape, type, false, true); });
    return PreProcessReady{std::move(tensor), 0, nullptr, {}, {}, {}, {}};
}

// The linear conversion writes each image into its slot across the image's own strides (aligned
// or not), so the batch costs no copy of its own.
void ImagePreProcess::ImagePreProcess_CC::place_in_batch(Tqcv& tqcv, Handle& handle, PreProcessReady& ready,
                                                         StageFrame& frame, const Attributes& attrs) {
    const int h = attrs.out_height;
    const int w = attrs.out_width;
    const unsigned long long slot_bytes = 3ULL * h * w * element_size(attrs.dtype);
    const unsigned long long base = tq_mem_get_device_addr(ready.tensor.dev_data());
    TQImage slot;
    slot.create(handle, h, w, attrs.out_format, attrs.dtype);
    tq_mem_desc_t plane = tq_mem_from_device(base + slot_bytes * static_cast<unsigned long long>(ready.count),
                                             static_cast<unsigned int>(slot_bytes));
    check_device(tq_image_attach(slot.data(), &plane), "tq_image_attach");
    const int ret = tqcv.convert_to(frame.work, slot, attrs.alpha_beta);
    slot.detach();
    if (ret != 0) {
        SPDLOG_ERROR("convert to error! ret:{}", ret);
        throw KovaTQImageError("tqcv api fail");
    }
    give_back(std::move(frame.work));
    ready.channels.push_back(frame.channel);
    ready.indices.push_back(frame.index);
    ready.paddings.push_back(std::move(frame.padding));
    // In matrix mode the matrix stage took the original.
    if (!use_mat_flag) ready.images.push_back(std::move(frame.original));
    ++ready.count;
}

// A partial last batch leaves the unused slots zero, whatever a recycled tensor held there.
void ImagePreProcess::ImagePreProcess_CC::clear_unused_slots(Handle& handle, PreProcessReady& ready) {
    const tq_mem_desc_t block = ready.tensor.dev_data();
    const auto total = static_cast<unsigned long long>(ready.tensor.nbytes());
    const unsigned long long used =
        total / static_cast<unsigned long long>(batch_size) * static_cast<unsigned long long>(ready.count);
    tq_mem_desc_t rest =
        tq_mem_from_device(tq_mem_get_device_addr(block) + used, static_cast<unsigned int>(total - used));
    int zero = 0;
    check_device(tq_memset_device_ext(handle.data(), &zero, 1, rest), "tq_memset_device_ext");
}

// A batch whose tensor could not be finished costs that batch alone: its images leave as one
// failure in their place, and the tensor stays for the next batches.
void ImagePreProcess::ImagePreProcess_CC::hand_over(Handle& handle, PreProcessReady& ready) {
    if (ready.count < batch_size) {
        try {
            clear_unused_slots(handle, ready);
        } catch (...) {
            recycle(std::move(ready.tensor));
            enter_output(failed_entry(ready.count, std::current_exception()));
            return;
        }
    }
    enter_output(std::move(ready));
}

PreProcessReady ImagePreProcess::ImagePreProcess_CC::failed_entry(int count, std::exception_ptr error) {
    return PreProcessReady{Tensor(std::vector<int>{}, TQ_FLOAT32), count, std::move(error), {}, {}, {}, {}};
}

void ImagePreProcess::ImagePreProcess_CC::hand_over_failure(Handle& handle, std::optional<PreProcessReady>& ready,
                                                            StageFrame& frame) {
    if (ready && ready->count > 0) hand_over(handle, *ready);
    if (ready) recycle(std::move(ready->tensor));
    ready.reset();
    give_back(std::move(frame.work));
    enter_output(failed_entry(1, frame.failure));
}

void ImagePreProcess::ImagePreProcess_CC::enter_output(PreProcessReady ready) {
    const int count = ready.count;
    {
        std::lock_guard<std::mutex> lock(handoff_mutex);
        output_batches.push(std::move(ready));
        in_flight -= count;
    }
    // A retrieval waiting for the end looks at in_flight again.
    output_batches.wake();
}

}  // namespace kova
