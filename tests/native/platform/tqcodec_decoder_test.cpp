// The emulated hardware decoders: names, options and the device layouts of their frames.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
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
    // Packets in the order the encoder produced them, owned here and freed by the destructor.
    std::vector<AVPacket*> packets;
    // Allocated at construction so encode_pictures can fill it from the encoder context at the
    // end.
    AVCodecParameters* parameters = avcodec_parameters_alloc();
    ~EncodedPicture() {
        for (AVPacket* p : packets) av_packet_free(&p);
        avcodec_parameters_free(&parameters);
    }
};

// Encodes `frames` w x h YUV420P pictures, each filled by `fill(frame, index)`, a key picture every four.
template <typename Fill>
void encode_pictures(int w, int h, int frames, Fill fill, EncodedPicture& out) {
    // Keeps libx264's informational output out of the test log.
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    ASSERT_NE(codec, nullptr);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = {1, 25};
    // A key picture every four frames: the allocation-failure test counts its lost group from this
    // (key pictures at 0, 4 and 8 for 12 frames).
    ctx->gop_size = 4;
    // The preset is a libx264 private option, so it is set on priv_data, not on the context.
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVFrame* frame = av_frame_alloc();
    frame->width = w;
    frame->height = h;
    frame->format = AV_PIX_FMT_YUV420P;
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    // The loop runs one pass past the last frame; that pass sends null to flush the encoder so
    // delayed packets still come out.
    for (int i = 0; i <= frames; ++i) {
        if (i < frames) {
            // The encoder may still reference the previous buffer, so it is made writable before
            // refilling.
            ASSERT_EQ(av_frame_make_writable(frame), 0);
            fill(frame, i);
            frame->pts = i;
        }
        ASSERT_EQ(avcodec_send_frame(ctx, i < frames ? frame : nullptr), 0);
        for (;;) {
            AVPacket* packet = av_packet_alloc();
            // A nonzero return (more input needed, or end after the flush) ends this drain; the
            // unused packet is freed.
            if (avcodec_receive_packet(ctx, packet) != 0) {
                av_packet_free(&packet);
                break;
            }
            out.packets.push_back(packet);
        }
    }
    // Taken after the flush so the decoders get the final codec id, size, pixel format and any
    // extradata.
    avcodec_parameters_from_context(out.parameters, ctx);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
}

void encode_flat_picture(int w, int h, int luma, EncodedPicture& out) {
    encode_pictures(w, h, 1, [luma](AVFrame* frame, int) {
        // Every luma byte gets `luma`; rows are addressed by linesize because it can exceed the
        // width.
        for (int y = 0; y < frame->height; ++y) std::memset(frame->data[0] + y * frame->linesize[0], luma, frame->width);
        for (int p = 1; p < 3; ++p) {
            // Chroma planes are half size rounded up, e.g. 25 rows for a height of 50; 128 is
            // neutral chroma.
            for (int y = 0; y < (frame->height + 1) / 2; ++y) {
                std::memset(frame->data[p] + y * frame->linesize[p], 128, (frame->width + 1) / 2);
            }
        }
    }, out);
}

// Pictures whose planes differ in every row and column and from picture to picture, so that a
// misplaced row, swapped chroma or a picture overwritten by a later one shows.
void encode_textured_pictures(int w, int h, int frames, EncodedPicture& out) {
    encode_pictures(w, h, frames, [](AVFrame* frame, int index) {
        for (int p = 0; p < 3; ++p) {
            const int pw = p == 0 ? frame->width : (frame->width + 1) / 2;
            const int ph = p == 0 ? frame->height : (frame->height + 1) / 2;
            for (int y = 0; y < ph; ++y) {
                for (int x = 0; x < pw; ++x) {
                    // Different coefficients per plane keep U and V apart; e.g. x=1, y=2, plane 0,
                    // picture 1 gives 3+10+9=22. Values wrap modulo 256.
                    frame->data[p][y * frame->linesize[p] + x] = static_cast<uint8_t>(x * (3 + p) + y * (5 - p) + 9 * index);
                }
            }
        }
    }, out);
}

// Deleter so FramePtr frees frames with av_frame_free.
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// Receives pictures until `receive` gives anything but one.
template <typename Receive>
void receive_all(Receive receive, std::vector<FramePtr>& frames, int* last = nullptr) {
    for (;;) {
        FramePtr frame(av_frame_alloc());
        const int ret = receive(frame.get());
        // Any nonzero result (again-later, end of stream or an error) ends the loop; the empty
        // frame is dropped, not stored.
        if (ret != 0) {
            if (last != nullptr) *last = ret;
            return;
        }
        frames.push_back(std::move(frame));
    }
}

// Every picture of the stream decoded by FFmpeg's own H.264 decoder into its own buffers.
std::vector<FramePtr> software_decode(const EncodedPicture& picture) {
    std::vector<FramePtr> frames;
    // The reference decode uses FFmpeg's built-in H.264 decoder found by codec id.
    AVCodecContext* ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    avcodec_parameters_to_context(ctx, picture.parameters);
    ctx->thread_count = 1;
    EXPECT_EQ(avcodec_open2(ctx, ctx->codec, nullptr), 0);
    // One pass past the last packet sends null, which flushes the decoder so its held pictures are
    // received too.
    for (size_t i = 0; i <= picture.packets.size(); ++i) {
        avcodec_send_packet(ctx, i < picture.packets.size() ? picture.packets[i] : nullptr);
        receive_all([ctx](AVFrame* frame) { return avcodec_receive_frame(ctx, frame); }, frames);
    }
    avcodec_free_context(&ctx);
    return frames;
}

class TqcodecDecoderTest : public EmuTest {
protected:
    // Decodes the picture with the given options into `frame`.
    void decode(const EncodedPicture& picture, AVDictionary** options, AVFrame* frame) {
        tqcodec_decoder* decoder = nullptr;
        // Opens with the stream's parameters; `options` may be null or a dictionary the decoder
        // takes its own keys from.
        ASSERT_EQ(tqcodec_decoder_open(&decoder, "h264_tq", picture.parameters, options), 0);
        for (AVPacket* p : picture.packets) ASSERT_EQ(tqcodec_decoder_send_packet(decoder, p), 0);
        // A null packet marks the end of the stream, so the first picture can be received even if
        // the decoder holds it.
        ASSERT_EQ(tqcodec_decoder_send_packet(decoder, nullptr), 0);
        ASSERT_EQ(tqcodec_decoder_receive_frame(decoder, frame), 0);
        // Reset first so a decoder that reports no coded size leaves zeros behind.
        coded_w_ = coded_h_ = 0;
        tqcodec_decoder_coded_size(decoder, &coded_w_, &coded_h_);
        // The decoder closes here, while `frame` still refers to its device planes; the callers
        // use the frame after this.
        tqcodec_decoder_close(&decoder);
        EXPECT_EQ(decoder, nullptr);
    }

    // Turns the device address kept in data[plane] into a host pointer covering `size` bytes; if
    // the emulator refuses, the EXPECT fails and null comes back.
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
    // Neither parameters nor options are passed: an unknown name fails with
    // AVERROR_DECODER_NOT_FOUND.
    EXPECT_EQ(tqcodec_decoder_open(&decoder, "vp9_tq", nullptr, nullptr), AVERROR_DECODER_NOT_FOUND);
}

// Of the four keys, only keep_rtsp_timestamp is left in the dictionary after open; the other three
// are taken by the decoder.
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
    // Each bad value is tried alone in a fresh dictionary; the open must fail with EINVAL and
    // leave `decoder` null.
    for (auto [key, value] : {std::pair{"output_format", "7"}, {"skip_non_idr", "x"}, {"velmar_idx", "-1"}}) {
        DictFree options;
        av_dict_set(&options.dict, key, value, 0);
        tqcodec_decoder* decoder = nullptr;
        EXPECT_EQ(tqcodec_decoder_open(&decoder, "h264_tq", nullptr, &options.dict), AVERROR(EINVAL)) << key;
        EXPECT_EQ(decoder, nullptr);
    }
}

// 66 x 50 is off both the 64-byte row grid and the macroblock grid.
TEST_F(TqcodecDecoderTest, Nv12FramesLieInDeviceMemory) {
    EncodedPicture picture;
    encode_flat_picture(66, 50, 90, picture);
    AVFrame* frame = av_frame_alloc();
    decode(picture, nullptr, frame);
    EXPECT_EQ(frame->format, AV_PIX_FMT_NV12);
    // A device frame leaves data[0] null; its plane addresses are in data[4] (luma) and data[5]
    // (interleaved chroma).
    EXPECT_EQ(frame->data[0], nullptr);
    EXPECT_EQ(frame->linesize[4] % 64, 0);
    const uint8_t* y = host(frame, 4, static_cast<size_t>(frame->linesize[4]) * frame->height);
    const uint8_t* c = host(frame, 5, static_cast<size_t>(frame->linesize[5]) * (frame->height / 2));
    // The picture's middle: row 25, column 33 of 66 x 50; lossy coding is allowed 2 levels.
    EXPECT_NEAR(y[frame->linesize[4] * 25 + 33], 90, 2);
    // Chroma row 12 and byte 32, an even byte and so a U sample of the interleaved row.
    EXPECT_NEAR(c[frame->linesize[5] * 12 + 32], 128, 2);
    av_frame_free(&frame);  // gives the memory back: the fixture checks nothing is left
}

// In this layout the luma bytes are at data[6] with pitch linesize[4], the luma table at data[7]
// sized by linesize[6], and the chroma table at data[5] sized by linesize[7].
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
    // 40 rows rounded up to whole 16-row macroblocks: 3 x 16 = 48.
    EXPECT_EQ(coded_h_, 48);  // the coded macroblock rows, beyond the picture's 40
    EXPECT_EQ(frame->linesize[4], coded_w_);
    // One table entry per coded row: 48 x kEntryBytes.
    EXPECT_EQ(frame->linesize[6], coded_h_ * tq_fbc::kEntryBytes);
    const uint8_t* luma = host(frame, 6, static_cast<size_t>(coded_w_) * coded_h_);
    // Row 20, column 10 lies inside the 40 visible rows.
    EXPECT_NEAR(luma[coded_w_ * 20 + 10], 200, 2);
    EXPECT_TRUE(tq_fbc::check_table(host(frame, 7, frame->linesize[6]), frame->linesize[6], tq_fbc::kLumaTag, coded_h_,
                                    coded_w_));
    EXPECT_TRUE(tq_fbc::check_table(host(frame, 5, frame->linesize[7]), frame->linesize[7], tq_fbc::kChromaTag,
                                    coded_h_ / 2, coded_w_));
    // The chroma table must fail when checked under the luma tag, so the tag really is checked.
    EXPECT_FALSE(tq_fbc::check_table(host(frame, 5, frame->linesize[7]), frame->linesize[7], tq_fbc::kLumaTag,
                                     coded_h_ / 2, coded_w_));
    av_frame_free(&frame);
}

TEST_F(TqcodecDecoderTest, AHungUnitIsReportedAsExternalError) {
    EncodedPicture picture;
    encode_flat_picture(32, 32, 50, picture);
    tqcodec_decoder* decoder = nullptr;
    ASSERT_EQ(tqcodec_decoder_open(&decoder, "h264_tq", picture.parameters, nullptr), 0);
    // The next receive is made to fail once; nothing has been sent, yet the injected failure must
    // come back as AVERROR_EXTERNAL.
    tqemu_fail_next("tqcodec_decoder_receive_frame", 1);
    AVFrame* frame = av_frame_alloc();
    EXPECT_EQ(tqcodec_decoder_receive_frame(decoder, frame), AVERROR_EXTERNAL);
    av_frame_free(&frame);
    tqcodec_decoder_close(&decoder);
}

// The three device layouts and the option that asks for each.
struct LayoutCase {
    const char* name;
    // With no key, no option is set and the decoder gives its default layout.
    const char* key;  // null: the default (NV12)
    const char* value;
};
constexpr LayoutCase kNv12{"Nv12", nullptr, nullptr};
// cbcr_interleave 0 asks for separate U and V planes.
constexpr LayoutCase kI420{"I420", "cbcr_interleave", "0"};
constexpr LayoutCase kCompressed{"Compressed", "output_format", "101"};

class TqcodecDecodedPictures : public TqcodecDecoderTest,
                               public ::testing::WithParamInterface<std::tuple<LayoutCase, std::pair<int, int>>> {
protected:
    // Bytes of `frame`'s planes in device memory that differ from the 4:2:0 picture `expected`.
    int differences(const AVFrame& frame, const AVFrame& expected, const LayoutCase& layout) {
        // The cases are told apart by name, since LayoutCase carries no other tag.
        const bool compressed = std::strcmp(layout.name, kCompressed.name) == 0;
        const bool i420 = std::strcmp(layout.name, kI420.name) == 0;
        const int w = expected.width, h = expected.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
        // Compressed frames keep luma at data[6] and chroma at data[4]; the other layouts use
        // data[4] and data[5].
        const int luma_plane = compressed ? 6 : 4, chroma_plane = compressed ? 4 : 5;
        const int luma_pitch = frame.linesize[4], chroma_pitch = frame.linesize[5];
        const uint8_t* y = host(&frame, luma_plane, static_cast<size_t>(luma_pitch) * h);
        const uint8_t* u = host(&frame, chroma_plane, static_cast<size_t>(chroma_pitch) * ch);
        // I420 keeps V in data[6] with its own pitch; otherwise V is interleaved one byte after
        // each U.
        const uint8_t* v = i420 ? host(&frame, 6, static_cast<size_t>(frame.linesize[6]) * ch) : u + 1;
        // A step of 2 skips the interleaved partner sample in NV12 and compressed chroma.
        const int step = i420 ? 1 : 2;
        const int v_pitch = i420 ? frame.linesize[6] : chroma_pitch;
        int count = 0;
        for (int r = 0; r < h; ++r) {
            // Only the visible w x h bytes are compared; padding out to the pitch is ignored.
            for (int x = 0; x < w; ++x) count += y[r * luma_pitch + x] != expected.data[0][r * expected.linesize[0] + x];
        }
        for (int r = 0; r < ch; ++r) {
            for (int x = 0; x < cw; ++x) {
                count += u[r * chroma_pitch + x * step] != expected.data[1][r * expected.linesize[1] + x];
                count += v[r * v_pitch + x * step] != expected.data[2][r * expected.linesize[2] + x];
            }
        }
        if (compressed) {
            // The row count comes from the table size: one entry per coded row, and half as many
            // chroma rows.
            const int rows = frame.linesize[6] / tq_fbc::kEntryBytes;
            // A table that fails its check counts as one difference.
            count += !tq_fbc::check_table(host(&frame, 7, frame.linesize[6]), frame.linesize[6], tq_fbc::kLumaTag, rows,
                                          luma_pitch);
            count += !tq_fbc::check_table(host(&frame, 5, frame.linesize[7]), frame.linesize[7], tq_fbc::kChromaTag,
                                          rows / 2, chroma_pitch);
        }
        return count;
    }
};

// Every picture equals FFmpeg's own decode of the stream, also when all are held at once (so none
// is decoded into memory a held one still uses) and after the decoder closed.
TEST_P(TqcodecDecodedPictures, EqualTheSoftwareDecodeAndOutliveTheDecoder) {
    const auto& [layout, size] = GetParam();
    EncodedPicture picture;
    encode_textured_pictures(size.first, size.second, 9, picture);
    const std::vector<FramePtr> expected = software_decode(picture);
    // libx264 with one key picture every four frames gives nine pictures for nine frames.
    ASSERT_EQ(expected.size(), 9u);
    DictFree options;
    if (layout.key != nullptr) av_dict_set(&options.dict, layout.key, layout.value, 0);
    tqcodec_decoder* decoder = nullptr;
    ASSERT_EQ(tqcodec_decoder_open(&decoder, "h264_tq", picture.parameters, &options.dict), 0);
    for (AVPacket* p : picture.packets) ASSERT_EQ(tqcodec_decoder_send_packet(decoder, p), 0);
    ASSERT_EQ(tqcodec_decoder_send_packet(decoder, nullptr), 0);
    std::vector<FramePtr> frames;
    int last = 0;
    // All pictures are received before any is compared, so all nine are held at once.
    receive_all([decoder](AVFrame* frame) { return tqcodec_decoder_receive_frame(decoder, frame); }, frames, &last);
    // The stream must end with EOF, not with an error after the last picture.
    EXPECT_EQ(last, AVERROR_EOF);
    // Closed before comparing, so every frame must stay readable after its decoder is gone.
    tqcodec_decoder_close(&decoder);
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i]->data[0], nullptr);
        EXPECT_EQ(differences(*frames[i], *expected[i], layout), 0) << "picture " << i;
    }
}

// Builds names such as "Nv12_66x50": letters, digits and underscores only, as gtest requires.
std::string picture_case_name(const ::testing::TestParamInfo<TqcodecDecodedPictures::ParamType>& info) {
    const std::pair<int, int>& size = std::get<1>(info.param);
    return std::string(std::get<0>(info.param).name) + "_" + std::to_string(size.first) + "x" +
           std::to_string(size.second);
}

// Widths on and off the 64-byte row grid, heights on and off the macroblock grid.
INSTANTIATE_TEST_SUITE_P(LayoutsAndSizes, TqcodecDecodedPictures,
                         ::testing::Combine(::testing::Values(kNv12, kI420, kCompressed),
                                            ::testing::Values(std::pair{64, 48}, std::pair{66, 50}, std::pair{128, 72})),
                         picture_case_name);

TEST_F(TqcodecDecoderTest, PicturesWithoutDeviceMemoryAreReportedNotDropped) {
    EncodedPicture picture;
    encode_textured_pictures(64, 48, 3, picture);
    tqcodec_decoder* decoder = nullptr;
    ASSERT_EQ(tqcodec_decoder_open(&decoder, "h264_tq", picture.parameters, nullptr), 0);
    // The memory limit is set after open, so only allocations for pictures meet it.
    tqemu_set_memory_size(0, 4096);
    for (AVPacket* p : picture.packets) ASSERT_EQ(tqcodec_decoder_send_packet(decoder, p), 0);
    ASSERT_EQ(tqcodec_decoder_send_packet(decoder, nullptr), 0);
    std::vector<FramePtr> frames;
    int last = 0;
    receive_all([decoder](AVFrame* frame) { return tqcodec_decoder_receive_frame(decoder, frame); }, frames, &last);
    // receive_all stops at the first nonzero result, so that ENOMEM is the first thing received
    // and no picture came before it.
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(last, AVERROR(ENOMEM));
    tqcodec_decoder_close(&decoder);
}

// Every receive until the end of the stream: the pictures and the errors in between. Bounded, so
// that a decoder reporting errors again and again fails instead of hanging.
struct Received {
    // Counts successful receives; `errors` holds every nonzero result other than EOF, in order.
    int pictures = 0;
    std::vector<int> errors;
    int last = 0;
};

Received receive_to_the_end(tqcodec_decoder* decoder, int most_calls) {
    Received got;
    // At most `most_calls` receives, ending early at EOF.
    for (int call = 0; call < most_calls && got.last != AVERROR_EOF; ++call) {
        FramePtr frame(av_frame_alloc());
        got.last = tqcodec_decoder_receive_frame(decoder, frame.get());
        if (got.last == 0) {
            ++got.pictures;
        } else if (got.last != AVERROR_EOF) {
            got.errors.push_back(got.last);
        }
    }
    return got;
}

// Sets an environment variable for its lifetime (read by decoders as they open).
class ScopedEnv {
public:
    // setenv with overwrite 1 replaces any value; the destructor unsets the name rather than
    // restoring an earlier value, and `name_` must outlive the object.
    ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~ScopedEnv() { unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
};

// A device allocation that fails for a moment costs the picture it was for and those that may
// refer to it, up to the next key picture; each is reported once (the first by its error), the
// pictures after them still arrive and the stream ends as usual. Any codec thread count.
class TqcodecAllocationFailureTest : public TqcodecDecoderTest, public testing::WithParamInterface<const char*> {};

// Picture 0's allocation fails, which costs pictures 0 to 3: one ENOMEM, then three INVALIDDATA,
// leaving 8 of 12 pictures.
TEST_P(TqcodecAllocationFailureTest, CostsItsKeyPicturesGroupEachReportedOnce) {
    constexpr int kFrames = 12;  // key pictures at 0, 4 and 8
    // Set before open, since decoders read the variable as they open.
    ScopedEnv threads("TQEMU_CODEC_THREADS", GetParam());
    EncodedPicture picture;
    encode_textured_pictures(64, 48, kFrames, picture);
    tqcodec_decoder* decoder = nullptr;
    ASSERT_EQ(tqcodec_decoder_open(&decoder, "h264_tq", picture.parameters, nullptr), 0);
    // Armed after open, so open's own allocations are not the ones that fail.
    ASSERT_EQ(tqemu_fail_next("tq_malloc_device_byte", 1), 0);  // the first picture's
    for (AVPacket* p : picture.packets) ASSERT_EQ(tqcodec_decoder_send_packet(decoder, p), 0);
    ASSERT_EQ(tqcodec_decoder_send_packet(decoder, nullptr), 0);
    // 48 calls is ample for 12 pictures plus 4 errors and EOF, and bounds a decoder that keeps
    // failing.
    const Received got = receive_to_the_end(decoder, 4 * kFrames);
    tqcodec_decoder_close(&decoder);
    EXPECT_EQ(got.last, AVERROR_EOF);
    const std::vector<int> reported{AVERROR(ENOMEM), AVERROR_INVALIDDATA, AVERROR_INVALIDDATA, AVERROR_INVALIDDATA};
    EXPECT_EQ(got.errors, reported);
    EXPECT_EQ(got.pictures, kFrames - 4);
}

// One codec thread and many, so the outcome must not depend on threading.
INSTANTIATE_TEST_SUITE_P(CodecThreads, TqcodecAllocationFailureTest, testing::Values("1", "24"));

}  // namespace
