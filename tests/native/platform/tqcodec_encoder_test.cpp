// The emulated hardware encoders: names, private options, and device frames read in place.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
}

#include "platform/av_dict_free.h"
#include "platform/emu_fixture.h"
#include "tq/tq_codec_encode.h"

namespace {

// Frees through tqcodec_encoder_free, also for contexts whose open failed or never happened.
struct ContextFree {
    AVCodecContext* ctx = nullptr;
    ~ContextFree() { tqcodec_encoder_free(&ctx); }
};

// A context of the codec for w x h pictures at 25 frames/s, not opened.
AVCodecContext* new_context(const AVCodec* codec, int w, int h, AVPixelFormat format) {
    // Only size, pixel format and time base are set; the context is not opened.
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = format;
    ctx->time_base = {1, 25};
    return ctx;
}

// A w x h picture in device memory: luma `luma`, chroma (u, v), planes at the given pitch.
struct DevicePicture {
    // Planes from every fill_device call on this picture accumulate here, and all are freed
    // together in the destructor.
    std::vector<tq_mem_desc_t> planes;
    // Set by fill_device; a picture never filled has no handle for its destructor.
    tq_handle_t handle;
    ~DevicePicture() {
        for (auto& p : planes) tq_free_device(handle, p);
    }
};

void fill_device(tq_handle_t handle, DevicePicture& picture, AVFrame* frame, AVPixelFormat format,
                 int w, int h, int pitch, int luma, int u, int v) {
    picture.handle = handle;
    // NV12 has a luma plane and one interleaved UV plane; YUV420P has three planes.
    const int planes = format == AV_PIX_FMT_NV12 ? 2 : 3;
    for (int i = 0; i < planes; ++i) {
        const int rows = i == 0 ? h : h / 2;
        // Separate chroma planes get half the pitch, e.g. 128 to 64; the NV12 UV plane keeps the
        // full pitch, with h/2 rows either way.
        const int plane_pitch = i == 0 || planes == 2 ? pitch : pitch / 2;
        std::vector<uint8_t> host(static_cast<size_t>(plane_pitch) * rows);
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < plane_pitch; ++x) {
                uint8_t value = static_cast<uint8_t>(luma);
                // In NV12 even bytes carry u and odd bytes v; in YUV420P plane 1 is all u and
                // plane 2 all v.
                if (i > 0) value = static_cast<uint8_t>(planes == 2 ? (x % 2 == 0 ? u : v) : (i == 1 ? u : v));
                host[static_cast<size_t>(y) * plane_pitch + x] = value;
            }
        }
        tq_mem_desc_t mem{};
        // The descriptor is recorded right after allocation so the destructor frees it even if the
        // copy fails.
        ASSERT_EQ(tq_malloc_device_byte(handle, &mem, static_cast<unsigned>(host.size())), TQ_SUCCESS);
        picture.planes.push_back(mem);
        ASSERT_EQ(tq_memcpy_s2d(handle, mem, host.data()), TQ_SUCCESS);
        // The encoder reads device addresses from data[4 + i]; data[0..3] stay null, which marks
        // the frame as a device frame.
        frame->data[4 + i] = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(tq_mem_get_device_addr(mem)));
        frame->linesize[4 + i] = plane_pitch;
    }
    frame->format = format;
    frame->width = w;
    frame->height = h;
}

// Decodes the packets with FFmpeg's software decoder; the mean of each plane of every frame.
std::vector<std::vector<double>> decode_means(AVCodecID id, const std::vector<std::vector<uint8_t>>& packets,
                                              const AVCodecContext* encoder) {
    const AVCodec* codec = avcodec_find_decoder(id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (encoder->extradata_size > 0) {
        // av_mallocz leaves the padding FFmpeg requires after extradata zeroed.
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(encoder->extradata_size + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(ctx->extradata, encoder->extradata, encoder->extradata_size);
        ctx->extradata_size = encoder->extradata_size;
    }
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    std::vector<std::vector<double>> means;
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            std::vector<double> m;
            for (int p = 0; p < 3; ++p) {
                // Chroma is taken as half size, exact for the even sizes used here.
                const int rows = p == 0 ? frame->height : frame->height / 2;
                const int cols = p == 0 ? frame->width : frame->width / 2;
                double sum = 0;
                for (int y = 0; y < rows; ++y)
                    for (int x = 0; x < cols; ++x) sum += frame->data[p][y * frame->linesize[p] + x];
                m.push_back(sum / (rows * cols));
            }
            means.push_back(m);
            av_frame_unref(frame);
        }
    };
    for (const auto& bytes : packets) {
        // Each packet's bytes are copied into a freshly sized packet and released after sending.
        av_new_packet(packet, static_cast<int>(bytes.size()));
        std::memcpy(packet->data, bytes.data(), bytes.size());
        EXPECT_EQ(avcodec_send_packet(ctx, packet), 0);
        av_packet_unref(packet);
        drain();
    }
    // A null packet flushes the decoder so the last pictures are drained too.
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return means;
}

std::vector<std::vector<uint8_t>> receive_all(AVCodecContext* ctx) {
    std::vector<std::vector<uint8_t>> packets;
    AVPacket* packet = av_packet_alloc();
    // Takes only the packets ready now; again-later or end of stream stops the loop.
    while (avcodec_receive_packet(ctx, packet) == 0) {
        packets.emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return packets;
}

class TqcodecEncoderTest : public EmuTest {};

TEST_F(TqcodecEncoderTest, OffersTwoNamesOnly) {
    ASSERT_NE(tqcodec_encoder_find("h264_tq_enc"), nullptr);
    EXPECT_EQ(tqcodec_encoder_find("h264_tq_enc")->id, AV_CODEC_ID_H264);
    ASSERT_NE(tqcodec_encoder_find("hevc_tq_enc"), nullptr);
    EXPECT_EQ(tqcodec_encoder_find("hevc_tq_enc")->id, AV_CODEC_ID_HEVC);
    // AV_CODEC_CAP_DELAY: the encoder may hold frames, so callers must flush with a null frame.
    EXPECT_TRUE(tqcodec_encoder_find("h264_tq_enc")->capabilities & AV_CODEC_CAP_DELAY);
    for (const char* other : {"libx264", "h264_tq", "hevc", "", "h264_tq_encx"}) {
        EXPECT_EQ(tqcodec_encoder_find(other), nullptr) << other;
    }
    // A null name is answered with null rather than a match.
    EXPECT_EQ(tqcodec_encoder_find(nullptr), nullptr);
}

// Device frames of both layouts through both codecs decode to the picture's values.
TEST_F(TqcodecEncoderTest, DeviceFramesAreEncodedInPlace) {
    av_log_set_level(AV_LOG_ERROR);
    for (const char* name : {"h264_tq_enc", "hevc_tq_enc"}) {
        for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12}) {
            SCOPED_TRACE(std::string(name) + (format == AV_PIX_FMT_NV12 ? " NV12" : " YUV420P"));
            const AVCodec* codec = tqcodec_encoder_find(name);
            ContextFree ctx{new_context(codec, 96, 64, format)};
            DictFree options;
            av_dict_set(&options.dict, "velmar_idx", "0", 0);
            av_dict_set(&options.dict, "gop_preset", "2", 0);
            av_dict_set(&options.dict, "qp", "20", 0);
            av_dict_set(&options.dict, "is_dma_buffer", "1", 0);
            ASSERT_EQ(tqcodec_encoder_open(ctx.ctx, codec, &options.dict), 0);
            // All four options are the encoder's own, so none is left over.
            EXPECT_EQ(av_dict_count(options.dict), 0);
            // The open leaves max_b_frames at 0.
            EXPECT_EQ(ctx.ctx->max_b_frames, 0);
            std::vector<std::vector<uint8_t>> packets;
            {
                DevicePicture picture;
                for (int i = 0; i < 3; ++i) {
                    AVFrame* frame = av_frame_alloc();
                    // A pitch of 128 is wider than the 96-pixel rows, so row padding is exercised;
                    // each call adds fresh planes to `picture`.
                    fill_device(handle_, picture, frame, format, 96, 64, 128, 90, 60, 200);
                    frame->pts = i;
                    ASSERT_EQ(tqcodec_encoder_send_frame(ctx.ctx, frame), 0);
                    // Only the AVFrame is freed; its device planes stay with `picture`.
                    av_frame_free(&frame);
                    auto got = receive_all(ctx.ctx);
                    packets.insert(packets.end(), got.begin(), got.end());
                }
                ASSERT_EQ(tqcodec_encoder_send_frame(ctx.ctx, nullptr), 0);
                auto got = receive_all(ctx.ctx);
                packets.insert(packets.end(), got.begin(), got.end());
            }
            // The encoder context's extradata is passed on, for a stream that keeps its headers
            // outside the packets.
            auto means = decode_means(codec->id, packets, ctx.ctx);
            ASSERT_EQ(means.size(), 3u);
            for (const auto& m : means) {
                // Luma 90, U 60 and V 200 must survive with at most 2 levels of coding loss.
                EXPECT_NEAR(m[0], 90, 2);
                EXPECT_NEAR(m[1], 60, 2);
                EXPECT_NEAR(m[2], 200, 2);
            }
        }
    }
}

TEST_F(TqcodecEncoderTest, OptionsOutOfRangeAndUnknownOnes) {
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* codec = tqcodec_encoder_find("h264_tq_enc");
    struct Case {
        const char* key;
        const char* value;
        bool opens;
    };
    // Values outside a range or unparsable fail the open; an unknown key does not.
    for (const Case& c : {Case{"gop_preset", "0", false}, Case{"gop_preset", "9", false},
                          Case{"is_dma_buffer", "2", false}, Case{"qp", "x", false}, Case{"velmar_idx", "5", false},
                          Case{"gop_preset", "1", true}, Case{"colour", "blue", true}}) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        ContextFree ctx{new_context(codec, 64, 48, AV_PIX_FMT_YUV420P)};
        DictFree options;
        av_dict_set(&options.dict, c.key, c.value, 0);
        // Each case uses a new context and dictionary, so one case's options cannot affect the
        // next.
        EXPECT_EQ(tqcodec_encoder_open(ctx.ctx, codec, &options.dict) == 0, c.opens);
        if (c.opens && std::strcmp(c.key, "colour") == 0) {
            // Not applied, left for the caller to report.
            ASSERT_NE(av_dict_get(options.dict, "colour", nullptr, 0), nullptr);
        }
        // gop_preset 1 opens with a GOP of one picture.
        if (c.opens && std::strcmp(c.key, "gop_preset") == 0) EXPECT_EQ(ctx.ctx->gop_size, 1);
    }
}

TEST_F(TqcodecEncoderTest, RefusesForeignFramesAndContexts) {
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* codec = tqcodec_encoder_find("h264_tq_enc");
    ContextFree ctx{new_context(codec, 64, 48, AV_PIX_FMT_YUV420P)};
    // A context that was not opened by the adapter.
    EXPECT_LT(tqcodec_encoder_send_frame(ctx.ctx, nullptr), 0);
    DictFree options;
    ASSERT_EQ(tqcodec_encoder_open(ctx.ctx, codec, &options.dict), 0);
    // A plane address outside any allocation is refused, not read.
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = 64;
    frame->height = 48;
    for (int i = 0; i < 3; ++i) {
        // An address the fixture never allocated, given for all three planes.
        frame->data[4 + i] = reinterpret_cast<uint8_t*>(uintptr_t{0x0100000000001000ull});
        frame->linesize[4 + i] = 64;
    }
    // send_frame must refuse this frame with a negative code.
    EXPECT_LT(tqcodec_encoder_send_frame(ctx.ctx, frame), 0);
    av_frame_free(&frame);
}

}  // namespace
