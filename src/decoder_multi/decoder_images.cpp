/*
 * Splits a picture list over one or four ImageListDecoder instances and reads them back
 * round-robin, so pictures come out in list order: picture i goes to decoder i % count, and
 * read_count picks the decoder that holds the next picture. Setup, start and stop are forwarded to
 * every decoder in turn, and a setup or start stops at the first decoder that returns non-zero.
 */
#include "cvwrapper/decoder_images.h"

#include <memory>

#include "decoder_multi/image_list_decoder.h"

namespace kova {

class DecoderImages::DecoderImages_CC {
public:
    DecoderImages_CC(const std::vector<std::string>& image_list, int tpu_id, int queue_size) {
        // Fewer than four pictures use a single decoder; four or more always use four.
        decoder_count = image_list.size() < 4 ? 1 : 4;
        // With four decoders, each gets a quarter of queue_size rounded up: 10 gives 2 + 1 = 3 per
        // decoder, and 12 gives 3.
        decoder_queue_size = decoder_count == 1 ? queue_size : queue_size / 4 + (queue_size % 4 != 0 ? 1 : 0);
        file_lists.resize(decoder_count);
        for (size_t i = 0; i < image_list.size(); ++i) file_lists[i % decoder_count].push_back(image_list[i]);
        for (int k = 0; k < decoder_count; ++k) {
            decoders.push_back(std::make_unique<ImageListDecoder>(file_lists[k], tpu_id, decoder_queue_size));
        }
    }

    ~DecoderImages_CC() {
        for (auto& decoder : decoders) decoder->stop();
    }

    std::vector<std::unique_ptr<ImageListDecoder>> decoders;
    std::vector<std::vector<std::string>> file_lists;
    int decoder_queue_size = 0;
    int read_count = 0;
    int decoder_count = 1;
};

DecoderImages::DecoderImages(std::vector<std::string> image_list, int tpu_id, int queue_size)
    : _impl(std::make_unique<DecoderImages_CC>(image_list, tpu_id, queue_size)) {}

DecoderImages::~DecoderImages() = default;

int DecoderImages::setResizeAttr(int width, int height, tqcv_resize_algorithm resize_alg) {
    for (auto& decoder : _impl->decoders) {
        if (const int ret = decoder->setResizeAttr(width, height, resize_alg)) return ret;
    }
    return 0;
}

int DecoderImages::start() {
    for (auto& decoder : _impl->decoders) {
        if (const int ret = decoder->start()) return ret;
    }
    return 0;
}

// A decoder that finished without the next picture (stopped early) leaves a gap; the pictures
// the others queued behind it are still handed out.
int DecoderImages::read(TQImage& image) {
    const int n = _impl->decoder_count;
    for (int tried = 0; tried < n; ++tried) {
        // read_count only advances when a slot is used up, so the decoder chosen here holds the
        // picture after the last one handed out.
        ImageListDecoder& decoder = *_impl->decoders[_impl->read_count % n];
        int ret = 1;
        try {
            ret = decoder.read(image);
        } catch (...) {
            ++_impl->read_count;  // the failed picture's place is used up
            throw;
        }
        // The next picture is not ready yet. read_count stays put, so the next call asks the same
        // decoder again.
        if (ret == 1) return 1;
        // Both 0 and -1 use up the slot. On -1 that decoder has nothing left and the loop moves
        // on, so -1 is returned only after all n decoders report their end.
        ++_impl->read_count;
        if (ret == 0) return 0;
    }
    return -1;
}

int DecoderImages::get_schedule() {
    int total = 0;
    // The sum of the pictures each decoder has queued so far.
    for (auto& decoder : _impl->decoders) total += decoder->get_schedule();
    return total;
}

void DecoderImages::stop() {
    for (auto& decoder : _impl->decoders) decoder->stop();
}

}  // namespace kova
