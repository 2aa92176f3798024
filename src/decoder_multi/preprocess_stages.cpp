#include <spdlog/spdlog.h>
#include <tq/tqcv.h>

#include "decoder_multi/image_preprocess_cc.h"
#include "decoder_multi/padding_calc.h"
#include "kova/log.h"
#include "kova/status.h"

namespace kova {

namespace {

void require_attributes(bool resize_set, bool convert_set, const char* missing_resize) {
    if (!resize_set) {
        SPDLOG_ERROR("{}", missing_resize);
        throw KovaRuntimeError("invalid status");
    }
    if (!convert_set) {
        SPDLOG_ERROR("Not Set LinearTransParam, Please Call SetConvertAtrr First!");
        throw KovaRuntimeError("invalid status");
    }
}

void check_tqcv(int ret, const char* what) {
    if (ret != 0) {
        SPDLOG_ERROR("{} ret:{}", what, ret);
        throw KovaTQImageError("tqcv api fail");
    }
}

tqcv_resize_algorithm algorithm_of(kova_resize_type mode) {
    switch (mode) {
        case TQ_RESIZE_TPU_LINEAR:
        case TQ_PADDING_TPU_LINEAR: return TQCV_INTER_LINEAR;
        case TQ_RESIZE_TPU_BICUBIC:
        case TQ_PADDING_TPU_BICUBIC: return TQCV_INTER_BICUBIC;
        default: return TQCV_INTER_NEAREST;
    }
}

const char* padding_mode_name(kova_resize_type mode) {
    switch (mode) {
        case TQ_PADDING_VPP_NEAREST: return "TQ_PADDING_VPP_NEAREST";
        case TQ_PADDING_TPU_NEAREST: return "TQ_PADDING_TPU_NEAREST";
        case TQ_PADDING_TPU_LINEAR: return "TQ_PADDING_TPU_LINEAR";
        default: return "TQ_PADDING_TPU_BICUBIC";
    }
}

// The resize mode and, for the padded modes, the padding attributes: without them no image can be
// resized, so the stage fails as a whole.
void check_resize_settings(kova_resize_type resize_mode, bool padding_set) {
    if (resize_mode < TQ_RESIZE_VPP_NEAREST || resize_mode > TQ_PADDING_TPU_BICUBIC) {
        SPDLOG_ERROR("Error resize mode: Unknown{}!", static_cast<int>(resize_mode));
        throw KovaRuntimeError("invalid argument");
    }
    if (resize_mode >= TQ_PADDING_VPP_NEAREST && !padding_set) {
        SPDLOG_ERROR("Not SetPaddingAtrr, Can not use {}!", padding_mode_name(resize_mode));
        throw KovaRuntimeError("invalid status");
    }
}

// A 4:2:0 picture that the letterbox converts while it scales, only the rows the scaling reads,
// with the pixels of converting it whole first.
bool converted_in_letterbox(const TQImage& input, kova_resize_type mode, tq_image_format_ext out_format) {
    const int format = input.format();
    const bool yuv420 = format == FORMAT_NV12 || format == FORMAT_NV21 || format == FORMAT_YUV420P;
    return mode == TQ_PADDING_TPU_LINEAR && yuv420 && input.dtype() == DATA_TYPE_EXT_1N_BYTE &&
           input.width() % 2 == 0 && input.height() % 2 == 0 && (out_format == FORMAT_BGR_PLANAR || out_format == FORMAT_RGB_PLANAR);
}

// Runs one stage's work on a frame; a failure stays with the frame, which goes on in its place.
template <typename Work>
void attempt(StageFrame& frame, Work work) {
    if (frame.failure) return;
    try {
        work();
    } catch (...) {
        frame.failure = std::current_exception();
    }
}

}  // namespace

void ImagePreProcess::ImagePreProcess_CC::start_threads() {
    using Body = void (ImagePreProcess_CC::*)();
    const Body bodies[] = {&ImagePreProcess_CC::to_cvmat_thread, &ImagePreProcess_CC::convert_format_thread,
                           &ImagePreProcess_CC::resize_thread, &ImagePreProcess_CC::batching_thread};
    for (int i = use_mat_flag ? 0 : 1; i < 4; ++i) {
        workers[i].start([this, body = bodies[i]] { run_stage(body); }, output_batches, output_batches);
    }
}

// A stage that cannot run at all ends the whole pipeline: pushes are refused from now on and
// every retrieval raises its failure once the batches made before it are taken.
void ImagePreProcess::ImagePreProcess_CC::run_stage(void (ImagePreProcess_CC::*body)()) {
    try {
        (this->*body)();
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(failure_mutex);
            if (!end_failure) end_failure = std::current_exception();
        }
        stop_thread();
    }
}

void ImagePreProcess::ImagePreProcess_CC::stage_timing(const char* what, double start_us, int queue_size) {
    if (print_flag) SPDLOG_INFO("{} time use: {} ms,{} size:{} .", what, (get_current_time_us() - start_us) / 1000.0,
                                what, queue_size);
}

TQImage ImagePreProcess::ImagePreProcess_CC::pooled_image(Handle& handle, int h, int w, tq_image_format_ext format,
                                                          tq_image_data_format_ext dtype) {
    return image_pool.take(ImageKey{h, w, format, dtype}, [&] { return TQImage(handle, h, w, format, dtype); });
}

void ImagePreProcess::ImagePreProcess_CC::give_back(TQImage image) {
    if (image.is_created()) {
        ImageKey key{image.height(), image.width(), image.format(), image.dtype()};
        image_pool.give(key, std::move(image));
    }
}

void ImagePreProcess::ImagePreProcess_CC::format_one(Tqcv& tqcv, Handle& handle, StageFrame& frame,
                                                     const Attributes& attrs) {
    TQImage& input = frame.original;
    // The image unit's padded mode aligns its input's rows, which must not touch the caller's image;
    // in matrix mode the matrix stage owns the original.
    frame.passed_on = !use_mat_flag && resize_mode != TQ_PADDING_VPP_NEAREST &&
                      ((input.format() == attrs.out_format && input.dtype() == DATA_TYPE_EXT_1N_BYTE) ||
                       converted_in_letterbox(input, resize_mode, attrs.out_format));
    if (frame.passed_on) return;
    frame.work = pooled_image(handle, input.height(), input.width(), attrs.out_format, DATA_TYPE_EXT_1N_BYTE);
    check_tqcv(tqcv.convert_format(input, frame.work), "convert format error!");
}

void ImagePreProcess::ImagePreProcess_CC::convert_format_thread() {
    const Attributes attrs = attributes();
    require_attributes(attrs.resize_set, attrs.convert_set, "Not SetResizeImageAtrr, Create convert format thread failed!");
    Handle handle(tpu_id);
    Tqcv tqcv(handle);
    const size_t batch_limit = static_cast<size_t>(queue_out_size);
    const auto input_ready = [this](size_t queued) { return queued > 0 || stopped(); };
    // No input is taken while the next stage is full or queue_out_size batches wait; the
    // batches are counted again once input came, as they may have grown meanwhile. This stage
    // alone fills format_queue, so its room stays.
    while (format_queue.wait_room() && output_batches.wait_room(batch_limit) && input_queue.wait_items(input_ready) &&
           !stopped()) {
        if (output_batches.size() >= batch_limit) continue;
        StageFrame frame;
        {
            // This stage alone takes input, so the image waited for is there.
            std::lock_guard<std::mutex> lock(input_mutex);
            input_queue.pop(frame.original);
            frame.channel = input_channel_idx.front();
            frame.index = input_image_idx.front();
            input_channel_idx.pop_front();
            input_image_idx.pop_front();
        }
        const double start = get_current_time_us();
        attempt(frame, [&] { format_one(tqcv, handle, frame, attrs); });
        if (use_mat_flag) origin_images.push(std::move(frame.original));
        format_queue.push(std::move(frame));
        stage_timing("convert_format", start, static_cast<int>(format_queue.size()));
    }
    SPDLOG_INFO("Convert Format Thread End!");
}

void ImagePreProcess::ImagePreProcess_CC::resize_one(Tqcv& tqcv, Handle& handle, TQImage& input, TQImage& out,
                                                     const Attributes& attrs, std::vector<int>& padding) {
    const int w = attrs.out_width;
    const int h = attrs.out_height;
    if (resize_mode == TQ_RESIZE_VPP_NEAREST) {
        check_tqcv(tqcv.vpp_resize(input, out, w, h, TQCV_INTER_NEAREST), "vpp resize error!");
        return;
    }
    if (resize_mode >= TQ_RESIZE_TPU_NEAREST && resize_mode <= TQ_RESIZE_TPU_BICUBIC) {
        check_tqcv(tqcv.resize(input, out, w, h, algorithm_of(resize_mode)), "resize error!");
        return;
    }
    padding = detail::CalcPaddingAtrr(input.width(), input.height(), w, h, attrs.align);
    PaddingAtrr pad(padding[0], padding[1], padding[2], padding[3], attrs.padding_r, attrs.padding_g,
                    attrs.padding_b);
    SPDLOG_DEBUG("IPP padding_atrr {} {} {} {}", padding[0], padding[1], padding[2], padding[3]);
    if (resize_mode == TQ_PADDING_VPP_NEAREST) {
        // The image unit works on 64-byte aligned rows.
        if (input.check_align() == 0) check_tqcv(input.align(), "align input error!");
        if (out.check_align() == 0) check_tqcv(out.align(), "align output error!");
    }
    // Every padded mode scales into an image it owns; the interpolation follows the mode.
    int ret = 0;
    if (converted_in_letterbox(input, resize_mode, attrs.out_format)) {  // passed on by the format stage
        const tqcv_padding_request request{pad.stx, pad.sty, pad.w, pad.h, pad.r, pad.g, pad.b, 1};
        ret = tqcv_image_vpp_yuv_resize_padding(handle.data(), input.data(), out.data(), request, TQCV_INTER_LINEAR);
    } else {
        ret = tqcv.vpp_crop_and_resize_padding(input, out, 0, 0, input.width(), input.height(), w, h, pad,
                                               algorithm_of(resize_mode));
    }
    if (ret != 0) {
        SPDLOG_ERROR("ImagePreProcess resize thread:VPP crop and resize padding failed!");
        throw KovaTQImageError("tqcv api fail");
    }
}

void ImagePreProcess::ImagePreProcess_CC::resize_thread() {
    const Attributes first = attributes();
    require_attributes(first.resize_set, first.convert_set, "Not SetResizeImageAtrr, Create resize thread failed!");
    Handle handle(tpu_id);
    Tqcv tqcv(handle);
    // Both queues close on stop; this stage alone fills resize_queue, so the room waited for stays.
    while (!stopped() && resize_queue.wait_room()) {
        std::optional<StageFrame> frame = format_queue.pop();
        if (!frame) break;
        const double start = get_current_time_us();
        // Read per image, so a padding colour set while running takes effect.
        const Attributes attrs = attributes();
        check_resize_settings(resize_mode, attrs.padding_set);
        frame->padding = {0, 0, attrs.out_width, attrs.out_height};
        attempt(*frame, [&] {
            TQImage out =
                pooled_image(handle, attrs.out_height, attrs.out_width, attrs.out_format, DATA_TYPE_EXT_1N_BYTE);
            resize_one(tqcv, handle, frame->image(), out, attrs, frame->padding);
            give_back(std::exchange(frame->work, std::move(out)));
            frame->passed_on = false;
        });
        resize_queue.push(std::move(*frame));
        stage_timing("resize", start, static_cast<int>(resize_queue.size()));
    }
    SPDLOG_INFO("Resize Thread End!");
}

bool ImagePreProcess::ImagePreProcess_CC::last_batch_ready(int held) const {
    return exhausted_flag.load() && held > 0 && held == in_flight.load();
}

// Converts each resized image straight into its slot of the batch being filled, which leaves for
// the retrieval once full, or partial once the input is exhausted.
void ImagePreProcess::ImagePreProcess_CC::batching_thread() {
    const Attributes attrs = attributes();
    require_attributes(attrs.resize_set, attrs.convert_set, "Not SetResizeImageAtrr, Create resize thread failed!");
    Handle handle(tpu_id);
    Tqcv tqcv(handle);
    std::optional<PreProcessReady> ready;
    const auto held = [&ready] { return ready ? ready->count : 0; };
    // Pushes and exhausted() wake this wait; a push raises in_flight, which never makes a
    // batch ready, so it needs no wake-up.
    const auto work_ready = [&](size_t queued) { return queued > 0 || last_batch_ready(held()); };
    while (!stopped() && resize_queue.wait_items(work_ready) && !stopped()) {
        if (std::optional<StageFrame> frame = resize_queue.try_pop()) {
            const double start = get_current_time_us();
            // The batch tensor is made for the image that starts a batch: one that cannot be made
            // costs that image, and the next one tries again.
            attempt(*frame, [&] {
                if (!ready) ready = new_batch(handle, attrs);
                place_in_batch(tqcv, handle, *ready, *frame, attrs);
            });
            if (frame->failure) hand_over_failure(handle, ready, *frame);
            stage_timing("convert_to", start, static_cast<int>(resize_queue.size()));
        }
        if (ready && ready->count > 0 && (ready->count == batch_size || last_batch_ready(ready->count))) {
            hand_over(handle, *ready);
            ready.reset();
        }
    }
    SPDLOG_INFO("To Tensor Thread End!");
}

void ImagePreProcess::ImagePreProcess_CC::to_cvmat_thread() {
    Handle handle(tpu_id);
    Tqcv tqcv(handle);
    // origin_images closes on stop.
    while (!stopped()) {
        std::optional<TQImage> image = origin_images.pop();
        if (!image) break;
        // An image that cannot become a matrix failed in a stage too; its place stays empty.
        cv::Mat mat;
        try {
            mat = tqcv.tq_image_to_mat(*image);
        } catch (const std::exception& e) {
            SPDLOG_ERROR("Convert to cv Mat failed: {}", e.what());
        }
        origin_mats.push(std::move(mat));
    }
    SPDLOG_INFO("Convert to cv Mat Thread End!");
}

}  // namespace kova
