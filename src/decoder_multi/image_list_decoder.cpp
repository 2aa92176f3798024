/*
 * Decodes a list of picture files on one background thread and hands the pictures out in list
 * order through a bounded queue. A file that cannot be read or decoded is recorded in failed under
 * its list position. read() counts handed-out positions in delivered and, at a recorded position,
 * raises that failure instead of returning a picture. stop() both signals the thread and closes
 * the queue, which ends its wait for room; the thread calls stop() itself when the list is done or
 * it fails. setResizeAttr must come before start().
 */
#include "decoder_multi/image_list_decoder.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "cvwrapper/tqcv.h"
#include "kova/status.h"

namespace kova {

namespace {

// Pauses before each further attempt to read a file that cannot be read yet.
constexpr int kReadAttempts = 5;
// With 5 attempts, the pauses are 20, 40, 80 and 160 ms, 300 ms in all; no pause follows the last
// attempt.
constexpr int kFirstPauseMs = 20;

// Closes the descriptor on every return path of read_regular_file; the negative value of a failed
// open is never closed.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

using FileRead = ImageListDecoder::FileRead;

// Opens without waiting, as opening a named pipe nobody writes to would block where no stop can
// reach it, and reads regular files only.
FileRead read_regular_file(const std::string& path, std::vector<unsigned char>& bytes) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return FileRead::cannot_open;
    struct stat info {};
    // fstat works on the open descriptor, so the type and size belong to the file actually opened.
    if (::fstat(file.get(), &info) != 0) return FileRead::cannot_read;
    if (!S_ISREG(info.st_mode)) return FileRead::not_regular;
    // The buffer is sized from the size seen by fstat, so a file that grows is read only up to
    // that size.
    bytes.assign(static_cast<size_t>(info.st_size), 0);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(file.get(), bytes.data() + done, bytes.size() - done);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FileRead::cannot_read;
        // End of file came before the expected size; the resize below trims the buffer to what was
        // read.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return FileRead::read;
}

}  // namespace

ImageListDecoder::ImageListDecoder(std::vector<std::string> file_list_, int tpu_id_, int queue_size)
    : queue(queue_size), file_list(std::move(file_list_)), tpu_id(tpu_id_) {}

ImageListDecoder::~ImageListDecoder() {
    SPDLOG_INFO(">>Dev-{},Set Stop Flag!", tpu_id);
    stop();
    SPDLOG_INFO(">>Dev-{},Wait Thread Finshed: {}!", tpu_id, true);
    if (thread.joinable()) thread.join();
    SPDLOG_INFO(">>Dev-{},All end!", tpu_id);
}

void ImageListDecoder::stop() {
    stop_signal.stop();
    queue.close();
}

int ImageListDecoder::setResizeAttr(int width, int height, tqcv_resize_algorithm alg) {
    // The thread reads the resize settings without a lock, so they are refused once it has
    // started.
    if (thread_started) {
        SPDLOG_INFO("Needs to be called before the start()!");
        return 1;
    }
    resize_width = width;
    resize_height = height;
    resize_alg = alg;
    resize_flag = true;
    return 0;
}

int ImageListDecoder::start() {
    if (thread_started) {
        SPDLOG_INFO("Thread has been created!");
        return 1;
    }
    thread_started = true;
    // thread_finished is cleared before the thread exists, so drained() reports no end until the
    // thread sets it.
    thread_finished = false;
    thread = std::thread(&ImageListDecoder::decode_thread, this);
    return 0;
}

bool ImageListDecoder::drained() {
    // Ended only when the thread finished (or was stopped before it started), the queue is empty,
    // and no failure waits at the next position.
    if (!(thread_finished || (!thread_started && stop_signal.stopped())) || !queue.empty()) return false;
    std::lock_guard<std::mutex> lock(failed_mutex);
    return failed.count(delivered) == 0;
}

int ImageListDecoder::read(TQImage& image) {
    // Before start(), the result is "not ready", not "ended".
    if (!thread_started) return 1;
    {
        std::lock_guard<std::mutex> lock(failed_mutex);
        // A failure recorded at the next position is raised ahead of the queue and uses up that
        // position, as a picture would.
        auto it = failed.find(delivered);
        if (it != failed.end()) {
            // The message is moved out and its entry erased before the throw, so each failure is
            // raised once.
            const std::string message = std::move(it->second);
            failed.erase(it);
            ++delivered;
            throw KovaDecoderError(message);
        }
    }
    if (queue.pop(image) == 0) {
        std::lock_guard<std::mutex> lock(failed_mutex);
        ++delivered;
        return 0;
    }
    // The queue is empty: -1 once everything is drained, otherwise 1 so the caller tries again.
    return drained() ? -1 : 1;
}

void ImageListDecoder::fail(int position, std::string message) {
    SPDLOG_ERROR("{}", message);
    std::lock_guard<std::mutex> lock(failed_mutex);
    // Keyed by list position, which is what read() and drained() look up through delivered.
    failed[position] = std::move(message);
}

ImageListDecoder::FileRead ImageListDecoder::read_file(const std::string& path, std::vector<unsigned char>& bytes) {
    int pause = kFirstPauseMs;
    FileRead outcome = FileRead::cannot_open;
    // Stop is checked before each attempt. The last outcome is returned, and cannot_open when
    // stopped before the first attempt.
    for (int attempt = 1; attempt <= kReadAttempts && !stop_signal.stopped(); ++attempt) {
        outcome = read_regular_file(path, bytes);
        // A path that is not a regular file is not retried, since waiting does not change its
        // type.
        if (outcome == FileRead::read || outcome == FileRead::not_regular) return outcome;
        // The leading 0 marks a failed open and 1 a failure after opening.
        SPDLOG_INFO("{}-Can not open file: {}", outcome == FileRead::cannot_open ? 0 : 1, path);
        if (attempt < kReadAttempts) stop_signal.pause(std::chrono::milliseconds(pause));
        pause *= 2;
    }
    return outcome;
}

void ImageListDecoder::decode_thread() {
    size_t position = 0;
    try {
        Handle handle(tpu_id);
        Tqcv tqcv(handle);
        // The next file is read only once its picture has room; stopping closes the queue.
        while (position < file_list.size() && queue.wait_room()) {
            const std::string& path = file_list[position];
            std::vector<unsigned char> bytes;
            const FileRead outcome = read_file(path, bytes);
            // read_file may have returned early because of the stop, so its outcome is not
            // recorded.
            if (stop_signal.stopped()) break;
            // An empty file counts as a failure, the same as an unreadable one.
            if (outcome != FileRead::read || bytes.empty()) {
                fail(static_cast<int>(position), outcome == FileRead::read          ? "Empty picture file: " + path
                                                 : outcome == FileRead::not_regular ? "Not a regular picture file: " + path
                                                                                    : "Can not read picture file: " + path);
                ++position;
                continue;
            }
            try {
                TQImage image = tqcv.imdecode(bytes.data(), bytes.size());
                // A decode that yields no image becomes a failure at this position, like a decode
                // that throws.
                if (!image.is_created()) throw KovaDecoderError("no picture");
                if (resize_flag) image = tqcv.resize(image, resize_width, resize_height, resize_alg);
                // schedule counts only the pictures the queue accepted.
                if (queue.push(image) == 0) ++schedule;
            } catch (const std::exception& e) {
                fail(static_cast<int>(position), "Can not decode picture file: " + path + " (" + e.what() + ")");
            } catch (...) {
                fail(static_cast<int>(position), "Can not decode picture file: " + path);
            }
            ++position;
        }
    } catch (const std::exception& e) {
        // A failure outside a single file, such as building Handle or Tqcv, is recorded at the
        // position reached (0 before any file), so read() raises it there.
        fail(static_cast<int>(position), std::string("Picture decoding thread failed: ") + e.what());
    } catch (...) {
        fail(static_cast<int>(position), "Picture decoding thread failed");
    }
    // Closing the queue lets readers reach the end once it empties. thread_finished comes after,
    // so drained() stays false until this thread is done.
    stop();
    thread_finished = true;
    SPDLOG_INFO(">>>>>Dev-{} Image List Decoder Thread Finshed!", tpu_id);
}

}  // namespace kova
