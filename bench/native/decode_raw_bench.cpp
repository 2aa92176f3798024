// One pass of decoding a video file with the system's libavcodec, the pictures dropped as they come:
// "software" runs FFmpeg's own decoder into its own buffers with the given thread count (frame and
// slice threads), "device" the emulated hardware decoder that kova.Decoder opens, which places each
// picture into device memory in the compressed layout (its threads from TQEMU_CODEC_THREADS).
// Prints the frame count and the frames per second of the pass, opening the input included.
//   kova_bench_decode_raw FILE THREADS software|device
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "internal/ffmpeg_ptr.h"
#include "tq/tq_codec.h"

namespace {

struct DeviceClose {
    void operator()(tqcodec_decoder* decoder) const { tqcodec_decoder_close(&decoder); }
};

// Send and receive of one of the two decoders.
class RawDecoder {
public:
    RawDecoder(const AVCodecParameters* parameters, int threads, bool device) {
        if (device) {
            AVDictionary* options = nullptr;
            av_dict_set(&options, "output_format", "101", 0);
            tqcodec_decoder* made = nullptr;
            const char* name = tqcodec_decoder_name(parameters->codec_id);
            if (name != nullptr && tqcodec_decoder_open(&made, name, parameters, &options) == 0) device_.reset(made);
            av_dict_free(&options);
            return;
        }
        software_.reset(avcodec_alloc_context3(avcodec_find_decoder(parameters->codec_id)));
        if (!software_ || avcodec_parameters_to_context(software_.get(), parameters) < 0) return;
        software_->thread_count = threads;
        software_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        if (avcodec_open2(software_.get(), software_->codec, nullptr) < 0) software_.reset();
    }
    bool ok() const { return device_ || software_; }
    int send(const AVPacket* packet) {
        return device_ ? tqcodec_decoder_send_packet(device_.get(), packet) : avcodec_send_packet(software_.get(), packet);
    }
    int receive(AVFrame* frame) {
        return device_ ? tqcodec_decoder_receive_frame(device_.get(), frame) : avcodec_receive_frame(software_.get(), frame);
    }

private:
    std::unique_ptr<tqcodec_decoder, DeviceClose> device_;
    kova::ff::CodecContextPtr software_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[3], "software") != 0 && std::strcmp(argv[3], "device") != 0)) {
        std::fprintf(stderr, "usage: %s FILE THREADS software|device\n", argv[0]);
        return 2;
    }
    av_log_set_level(AV_LOG_ERROR);
    const auto start = std::chrono::steady_clock::now();
    AVFormatContext* opened = nullptr;
    if (avformat_open_input(&opened, argv[1], nullptr, nullptr) < 0) return 1;
    kova::ff::InputPtr input(opened);
    if (avformat_find_stream_info(input.get(), nullptr) < 0) return 1;
    const int stream = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) return 1;
    RawDecoder decoder(input->streams[stream]->codecpar, std::atoi(argv[2]), std::strcmp(argv[3], "device") == 0);
    if (!decoder.ok()) return 1;
    kova::ff::PacketPtr packet(av_packet_alloc());
    kova::ff::FramePtr frame(av_frame_alloc());
    long frames = 0;
    bool draining = false;
    for (;;) {
        const int ret = decoder.receive(frame.get());
        if (ret == 0) {
            ++frames;
            av_frame_unref(frame.get());
            continue;
        }
        if (ret != AVERROR(EAGAIN) || draining) break;
        for (;;) {
            if (av_read_frame(input.get(), packet.get()) < 0) {
                draining = true;
                decoder.send(nullptr);
                break;
            }
            const bool ours = packet->stream_index == stream;
            if (ours) decoder.send(packet.get());
            av_packet_unref(packet.get());
            if (ours) break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%ld %.3f\n", frames, frames / seconds);
    return 0;
}
