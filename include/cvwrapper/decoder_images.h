#pragma once

#include <memory>
#include <string>
#include <vector>

#include <tq/tqcv.h>

#include "cvwrapper/tqimage.h"
#include "kova/export.h"

namespace kova {

// Decodes a list of picture files into device images on up to four background threads and hands
// them out in list order. One thread reads at a time; start and stop may come from any thread.
class KOVA_API DecoderImages {
public:
    DecoderImages(std::vector<std::string> image_list, int tpu_id, int queue_size);
    // Stops every decoding thread, then joins them.
    ~DecoderImages();
    DecoderImages(const DecoderImages&) = delete;
    DecoderImages& operator=(const DecoderImages&) = delete;

    // 0 set; 1 after start.
    int setResizeAttr(int width, int height, tqcv_resize_algorithm resize_alg = TQCV_INTER_LINEAR);
    // 0 started; 1 when already started.
    int start();
    // 0 next picture moved into `image`, 1 not decoded yet, -1 finished. A picture that cannot be
    // read or decoded raises KovaDecoderError at its place in the list; reading then goes on.
    int read(TQImage& image);
    // Pictures decoded and queued so far.
    int get_schedule();
    void stop();

    class DecoderImages_CC;

private:
    std::unique_ptr<DecoderImages_CC> _impl;
};

}  // namespace kova
