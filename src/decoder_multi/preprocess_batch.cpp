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

// The batch tensor owns one block; each image is copied row by row into its slot, across its own
// strides (aligned or not). A partial last batch leaves the unused slots zero.
PreProcessReady ImagePreProcess::ImagePreProcess_CC::build_batch(Handle& handle, int count, const Attributes& attrs) {
    const int h = attrs.out_height;
    const int w = attrs.out_width;
    PreProcessReady ready{Tensor(handle, {batch_size, 3, h, w}, get_tq_data_type_kova(attrs.dtype), false, true),
                          count, {}, {}, {}, {}};
    const tq_mem_desc_t block = ready.tensor.dev_data();
    const unsigned long long base = tq_mem_get_device_addr(block);
    const unsigned int slot_bytes = static_cast<unsigned int>(3LL * h * w * element_size(attrs.dtype));
    if (count < batch_size) {
        int zero = 0;
        check_device(tq_memset_device_ext(handle.data(), &zero, 1, block), "tq_memset_device_ext");
    }
    for (int i = 0; i < count; ++i) {
        TQImage image;
        convert_queue.pop(image);
        TQImage slot;
        slot.create(handle, h, w, attrs.out_format, attrs.dtype);
        tq_mem_desc_t plane = tq_mem_from_device(base + static_cast<unsigned long long>(slot_bytes) * i, slot_bytes);
        check_device(tq_image_attach(slot.data(), &plane), "tq_image_attach");
        check_device(tqcv_width_align(handle.data(), image.data(), slot.data()), "tqcv_width_align");
        slot.detach();
    }
    {
        std::lock_guard<std::mutex> lock(result_mutex);
        for (int i = 0; i < count; ++i) {
            ready.channels.push_back(result_channel_idx.front());
            ready.indices.push_back(result_image_idx.front());
            ready.paddings.push_back(std::move(padding_attrs.front()));
            result_channel_idx.pop_front();
            result_image_idx.pop_front();
            padding_attrs.pop_front();
        }
    }
    if (!use_mat_flag) {
        // The format stage queued each image's original before passing the image on.
        for (int i = 0; i < count; ++i) {
            if (auto image = origin_images.try_pop()) ready.images.push_back(std::move(*image));
        }
    }
    return ready;
}

}  // namespace kova
