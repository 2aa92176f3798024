#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tq/tqcv.h>

#include "decoder_multi/image_queue.h"
#include "internal/stop_signal.h"

namespace kova {

// One decoding thread over one list of picture files, queueing decoded device images in list
// order. A file that cannot be read is retried with a growing pause, then reported; a corrupt or
// empty picture, or an entry that is not a regular file, is reported at once. Reports take the picture's place in the order.
// Thread contract: setResizeAttr and start are called before reading, by one thread; read and
// drained by one reader at a time; stop, get_schedule and get_stop_flag from any thread.
class ImageListDecoder {
public:
    enum class FileRead { read, cannot_open, cannot_read, not_regular };

    ImageListDecoder(std::vector<std::string> file_list, int tpu_id, int queue_size);
    ~ImageListDecoder();
    ImageListDecoder(const ImageListDecoder&) = delete;
    ImageListDecoder& operator=(const ImageListDecoder&) = delete;

    int setResizeAttr(int width, int height, tqcv_resize_algorithm resize_alg);
    int start();
    // 0 image, 1 not ready, -1 finished and empty; throws KovaDecoderError for a failed picture.
    int read(TQImage& image);
    int get_schedule() const { return schedule; }
    // Ends the decoding thread; queued pictures can still be read.
    void stop();
    bool get_stop_flag() const { return stop_signal.stopped(); }
    // Finished (its thread ended, or never started and stopped) with nothing left to hand out.
    bool drained();

private:
    void decode_thread();
    // Reads the whole of a regular file into `bytes`, retrying one that cannot be opened or read
    // yet; a file of another type is refused at once.
    FileRead read_file(const std::string& path, std::vector<unsigned char>& bytes);
    void fail(int position, std::string message);

    detail::ImageQueue queue;
    const std::vector<std::string> file_list;
    std::atomic<int> schedule{0};
    const int tpu_id;
    detail::StopSignal stop_signal;
    std::atomic<bool> thread_finished{true};
    tqcv_resize_algorithm resize_alg = TQCV_INTER_LINEAR;
    bool resize_flag = false;
    bool thread_started = false;
    int resize_width = 0;
    int resize_height = 0;

    std::mutex failed_mutex;
    // Failed pictures by their position in this decoder's list, with the message to raise.
    std::map<int, std::string> failed;
    int delivered = 0;
    std::thread thread;
};

}  // namespace kova
