// The emulated hardware decoders: names, options and the device layouts of their frames.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include "platform/av_dict_free.h"
#include "platform/emu_fixture.h"
#include "tq/emu_internal.h"
#include "tq/tq_codec.h"
#include "tq/tq_fbc.h"

namespace {

// One H.264 key picture of a flat w x h YUV420P frame with the given luma, and its stream parameters.
struct EncodedPicture {
    std::vector<AVPacket*> packets;
    AVCodecParameters* parameters = avcodec_parameters_alloc();
    ~EncodedPicture() {
        for (AVPacket* p : packets) av_packet_free(&p);
        avcodec_parameters_free(&parameters);
    }
};

void encode_flat_picture(int w, int h, int luma, EncodedPicture& out) {
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    ASSERT_NE(codec, nullptr);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = {1, 25};
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVFrame* frame = av_frame_alloc();
    frame->width = w;
    frame->height = h;
    frame->format = AV_PIX_FMT_YUV420P;
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    for (int y = 0; y < h; ++y) std::memset(frame->data[0] + y * frame->linesize[0], luma, w);
    for (int p = 1; p < 3; ++p) {
        for (int y = 0; y < (h + 1) / 2; ++y) std::memset(frame->data[p] + y * frame->linesize[p], 128, (w + 1) / 2);
    }
    ASSERT_EQ(avcodec_send_frame(ctx, frame), 0);
    ASSERT_EQ(avcodec_send_frame(ctx, nullptr), 0);
    for (;;) {
        AVPacket* packet = av_packet_alloc();
        if (avcodec_receive_packet(ctx, packet) != 0) {
            av_packet_free(&packet);
            break;
        }
        out.packets.push_back(packet);
    }
    avcodec_parameters_from_context(out.parameters, ctx);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
}

class TqcodecDecoderTest : public EmuTest {
protected:
    // Decodes the picture with the given options into `frame`.
    void decode(const EncodedPicture& picture, AVDictionary** options, AVFrame* frame) {
        tqcodec_decoder* decoder = nullptr;
        ASSERT_EQ(tqcodec_decoder_open(&decoder, "h264_tq", picture.parameters, options), 0);
        for (AVPacket* p : picture.packets) ASSERT_EQ(tqcodec_decoder_send_packet(decoder, p), 0);
        ASSERT_EQ(tqcodec_decoder_send_packet(decoder, nullptr), 0);
        ASSERT_EQ(tqcodec_decoder_receive_frame(decoder, frame), 0);
        coded_w_ = coded_h_ = 0;
        tqcodec_decoder_coded_size(decoder, &coded_w_, &coded_h_);
        tqcodec_decoder_close(&decoder);
        EXPECT_EQ(decoder, nullptr);
    }

    const uint8_t* host(const AVFrame* frame, int plane, size_t size) {
        void* p = nullptr;
        EXPECT_EQ(tqemu_resolve(handle_, reinterpret_cast<uintptr_t>(frame->data[plane]), size, &p), 0);
        return static_cast<const uint8_t*>(p);
    }

    int coded_w_ = 0;
    int coded_h_ = 0;
};

TEST(TqcodecNames, MapCodecsAndNamesBothWays) {
    EXPECT_STREQ(tqcodec_decoder_name(AV_CODEC_ID_H264), "h264_tq");
    EXPECT_STREQ(tqcodec_decoder_name(AV_CODEC_ID_HEVC), "hevc_tq");
    EXPECT_EQ(tqcodec_decoder_name(AV_CODEC_ID_MPEG4), nullptr);
    EXPECT_EQ(tqcodec_decoder_codec("hevc_tq"), AV_CODEC_ID_HEVC);
    EXPECT_EQ(tqcodec_decoder_codec("h264"), AV_CODEC_ID_NONE);
    tqcodec_decoder* decoder = nullptr;
    EXPECT_EQ(tqcodec_decoder_open(&decoder, "vp9_tq", nullptr, nullptr), AVERROR_DECODER_NOT_FOUND);
}

TEST_F(TqcodecDecoderTest, OwnOptionsAreTakenAndUnknownOnesStay) {
    DictFree options;
    av_dict_set(&options.dict, "output_format", "101", 0);
    av_dict_set(&options.dict, "velmar_idx", "0", 0);
    av_dict_set(&options.dict, "keep_rtsp_timestamp", "1", 0);
    av_dict_set(&options.dict, "threads", "2", 0);
    tqcodec_decoder* decoder = nullptr;
    ASSERT_EQ(tqcodec_decoder_open(&decoder, "h264_tq", nullptr, &options.dict), 0);
    EXPECT_EQ(av_dict_count(options.dict), 1);
    EXPECT_NE(av_dict_get(options.dict, "keep_rtsp_timestamp", nullptr, 0), nullptr);
    tqcodec_decoder_close(&decoder);
}

TEST_F(TqcodecDecoderTest, ValuesOutOfRangeFailTheOpen) {
    for (auto [key, value] : {std::pair{"output_format", "7"}, {"skip_non_idr", "x"}, {"velmar_idx", "-1"}}) {
        DictFree options;
        av_dict_set(&options.dict, key, value, 0);
        tqcodec_decoder* decoder = nullptr;
        EXPECT_EQ(tqcodec_decoder_open(&decoder, "h264_tq", nullptr, &options.dict), AVERROR(EINVAL)) << key;
        EXPECT_EQ(decoder, nullptr);
    }
}

TEST_F(TqcodecDecoderTest, Nv12FramesLieInDeviceMemory) {
    EncodedPicture picture;
    encode_flat_picture(66, 50, 90, picture);
    AVFrame* frame = av_frame_alloc();
    decode(picture, nullptr, frame);
    EXPECT_EQ(frame->format, AV_PIX_FMT_NV12);
    EXPECT_EQ(frame->data[0], nullptr);
    EXPECT_EQ(frame->linesize[4] % 64, 0);
    const uint8_t* y = host(frame, 4, static_cast<size_t>(frame->linesize[4]) * frame->height);
    const uint8_t* c = host(frame, 5, static_cast<size_t>(frame->linesize[5]) * (frame->height / 2));
    EXPECT_NEAR(y[frame->linesize[4] * 25 + 33], 90, 2);
    EXPECT_NEAR(c[frame->linesize[5] * 12 + 32], 128, 2);
    av_frame_free(&frame);  // gives the memory back: the fixture checks nothing is left
}

TEST_F(TqcodecDecoderTest, CompressedFramesCarryTheFourBuffersAndTheirTables) {
    EncodedPicture picture;
    encode_flat_picture(64, 40, 200, picture);
    DictFree options;
    av_dict_set(&options.dict, "output_format", "101", 0);
    AVFrame* frame = av_frame_alloc();
    decode(picture, &options.dict, frame);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EXPECT_EQ(frame->channel_layout, static_cast<uint64_t>(TQCODEC_COMPRESSED_LAYOUT));
#pragma GCC diagnostic pop
    EXPECT_EQ(coded_w_, 64);
    EXPECT_EQ(coded_h_, 48);  // the coded macroblock rows, beyond the picture's 40
    EXPECT_EQ(frame->linesize[4], coded_w_);
    EXPECT_EQ(frame->linesize[6], coded_h_ * tq_fbc::kEntryBytes);
    const uint8_t* luma = host(frame, 6, static_cast<size_t>(coded_w_) * coded_h_);
    EXPECT_NEAR(luma[coded_w_ * 20 + 10], 200, 2);
    EXPECT_TRUE(tq_fbc::check_table(host(frame, 7, frame->linesize[6]), frame->linesize[6], tq_fbc::kLumaTag, coded_h_,
                                    coded_w_));
    EXPECT_TRUE(tq_fbc::check_table(host(frame, 5, frame->linesize[7]), frame->linesize[7], tq_fbc::kChromaTag,
                                    coded_h_ / 2, coded_w_));
    EXPECT_FALSE(tq_fbc::check_table(host(frame, 5, frame->linesize[7]), frame->linesize[7], tq_fbc::kLumaTag,
                                     coded_h_ / 2, coded_w_));
    av_frame_free(&frame);
}

TEST_F(TqcodecDecoderTest, AHungUnitIsReportedAsExternalError) {
    EncodedPicture picture;
    encode_flat_picture(32, 32, 50, picture);
    tqcodec_decoder* decoder = nullptr;
    ASSERT_EQ(tqcodec_decoder_open(&decoder, "h264_tq", picture.parameters, nullptr), 0);
    tqemu_fail_next("tqcodec_decoder_receive_frame", 1);
    AVFrame* frame = av_frame_alloc();
    EXPECT_EQ(tqcodec_decoder_receive_frame(decoder, frame), AVERROR_EXTERNAL);
    av_frame_free(&frame);
    tqcodec_decoder_close(&decoder);
}

}  // namespace
