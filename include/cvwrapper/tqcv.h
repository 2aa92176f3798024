#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <pybind11/numpy.h>
#include <tq/tqcv.h>
#include <tq/tqcv_types.h>

#include "cvwrapper/padding_atrr.h"
#include "cvwrapper/tqimage.h"
#include "cvwrapper/tqimage_array.h"
#include "kova/export.h"
#include "kova/handle.h"
#include "kova/tensor.h"

namespace kova {

// ((m0, m1, m2), (m3, m4, m5)): the two rows of a 2x3 affine matrix.
using AffineMatrix = std::pair<std::tuple<float, float, float>, std::tuple<float, float, float>>;
// One (alpha, beta) pair per channel: y = alpha * x + beta.
using AlphaBeta = std::tuple<std::pair<float, float>, std::pair<float, float>, std::pair<float, float>>;
// Four (x, y) corners of a quadrilateral, in the caller's order.
using Quadrilateral = std::tuple<std::pair<int, int>, std::pair<int, int>, std::pair<int, int>, std::pair<int, int>>;
// (c0, c1, c2); the vision library receives them reversed, low 8 bits each.
using Colour = std::tuple<int, int, int>;
using ByteColour = std::tuple<unsigned char, unsigned char, unsigned char>;
using PixelPoint = std::pair<int, int>;

// Reads `size` bytes of the file at `path` into new device memory `mem` (freed by the caller
// with tq_free_device); 0, or a non-zero status for an unreadable or short file or a device failure.
KOVA_API int open_water(tq_handle_t handle, const std::string& path, int size, tq_mem_desc_t& mem);

// The image operations of one device. Holds only a copy of the handle: no state, no lock,
// so any number of facades may be used from any threads at once.
//
// Layers: bare descriptors (tq_image arrays, return a status, never allocate outputs); image
// pairs (prepare the output, return a status); image-returning (throw on failure); batches
// over TQImageArray<N> (array-returning forms throw like the image-returning ones, output-array
// forms return a status).
class KOVA_API Tqcv {
public:
    explicit Tqcv(Handle& handle);
    ~Tqcv();
    // A copy of the kept handle.
    Handle get_handle();

    // ---- crop, resize and VPP conversions ----
    int crop_and_resize(tq_image* input, tq_image* output, int crop_x0, int crop_y0, int crop_w, int crop_h,
                        int resize_w, int resize_h, int input_num = 1,
                        tqcv_resize_algorithm resize_alg = TQCV_INTER_NEAREST);
    int crop_and_resize(TQImage& input, TQImage& output, int crop_x0, int crop_y0, int crop_w, int crop_h,
                        int resize_w, int resize_h, tqcv_resize_algorithm resize_alg = TQCV_INTER_NEAREST);
    TQImage crop_and_resize(TQImage& input, int crop_x0, int crop_y0, int crop_w, int crop_h, int resize_w,
                            int resize_h, tqcv_resize_algorithm resize_alg = TQCV_INTER_NEAREST);
    template <std::size_t N>
    TQImageArray<N> crop_and_resize(TQImageArray<N>& input, int crop_x0, int crop_y0, int crop_w, int crop_h,
                                    int resize_w, int resize_h, tqcv_resize_algorithm resize_alg = TQCV_INTER_NEAREST);

    int crop(TQImage& input, TQImage& output, int crop_x0, int crop_y0, int crop_w, int crop_h);
    TQImage crop(TQImage& input, int crop_x0, int crop_y0, int crop_w, int crop_h);
    template <std::size_t N>
    TQImageArray<N> crop(TQImageArray<N>& input, int crop_x0, int crop_y0, int crop_w, int crop_h);

    int resize(TQImage& input, TQImage& output, int resize_w, int resize_h,
               tqcv_resize_algorithm resize_alg = TQCV_INTER_NEAREST);
    TQImage resize(TQImage& input, int resize_w, int resize_h, tqcv_resize_algorithm resize_alg = TQCV_INTER_NEAREST);
    template <std::size_t N>
    TQImageArray<N> resize(TQImageArray<N>& input, int resize_w, int resize_h,
                           tqcv_resize_algorithm resize_alg = TQCV_INTER_NEAREST);

    // VPP first; an image the VPP refuses (status 9) is scaled on the tensor unit instead.
    int vpp_crop_and_resize(tq_image* input, tq_image* output, int crop_x0, int crop_y0, int crop_w, int crop_h,
                            int resize_w, int resize_h, int input_num = 1,
                            tqcv_resize_algorithm resize_alg = TQCV_INTER_NEAREST);
    int vpp_crop_and_resize(TQImage& input, TQImage& output, int crop_x0, int crop_y0, int crop_w, int crop_h,
                            int resize_w, int resize_h, tqcv_resize_algorithm resize_alg = TQCV_INTER_NEAREST);
    TQImage vpp_crop_and_resize(TQImage& input, int crop_x0, int crop_y0, int crop_w, int crop_h, int resize_w,
                                int resize_h, tqcv_resize_algorithm resize_alg = TQCV_INTER_NEAREST);
    template <std::size_t N>
    TQImageArray<N> vpp_crop_and_resize(TQImageArray<N>& input, int crop_x0, int crop_y0, int crop_w, int crop_h,
                                        int resize_w, int resize_h,
                                        tqcv_resize_algorithm resize_alg = TQCV_INTER_NEAREST);
    template <std::size_t N>
    int vpp_crop_and_resize(TQImageArray<N>& input, TQImageArray<N>& output, int crop_x0, int crop_y0, int crop_w,
                            int crop_h, int resize_w, int resize_h,
                            tqcv_resize_algorithm resize_alg = TQCV_INTER_NEAREST);

    int vpp_crop(TQImage& input, TQImage& output, int crop_x0, int crop_y0, int crop_w, int crop_h);
    TQImage vpp_crop(TQImage& input, int crop_x0, int crop_y0, int crop_w, int crop_h);
    template <std::size_t N>
    TQImageArray<N> vpp_crop(TQImageArray<N>& input, int crop_x0, int crop_y0, int crop_w, int crop_h);

    int vpp_resize(TQImage& input, TQImage& output, int resize_w, int resize_h,
                   tqcv_resize_algorithm resize_alg = TQCV_INTER_NEAREST);
    TQImage vpp_resize(TQImage& input, int resize_w, int resize_h,
                       tqcv_resize_algorithm resize_alg = TQCV_INTER_NEAREST);
    template <std::size_t N>
    TQImageArray<N> vpp_resize(TQImageArray<N>& input, int resize_w, int resize_h,
                               tqcv_resize_algorithm resize_alg = TQCV_INTER_NEAREST);
    template <std::size_t N>
    int vpp_resize(TQImageArray<N>& input, TQImageArray<N>& output, int resize_w, int resize_h,
                   tqcv_resize_algorithm resize_alg = TQCV_INTER_NEAREST);

    int vpp_crop_and_resize_padding(tq_image* input, tq_image* output, int crop_x0, int crop_y0, int crop_w,
                                    int crop_h, int resize_w, int resize_h, PaddingAtrr& padding_in,
                                    int input_num = 1, tqcv_resize_algorithm resize_alg = TQCV_INTER_NEAREST);
    int vpp_crop_and_resize_padding(TQImage& input, TQImage& output, int crop_x0, int crop_y0, int crop_w,
                                    int crop_h, int resize_w, int resize_h, PaddingAtrr& padding_in,
                                    tqcv_resize_algorithm resize_alg = TQCV_INTER_NEAREST);
    TQImage vpp_crop_and_resize_padding(TQImage& input, int crop_x0, int crop_y0, int crop_w, int crop_h,
                                        int resize_w, int resize_h, PaddingAtrr& padding_in,
                                        tqcv_resize_algorithm resize_alg = TQCV_INTER_NEAREST);
    template <std::size_t N>
    TQImageArray<N> vpp_crop_and_resize_padding(TQImageArray<N>& input, int crop_x0, int crop_y0, int crop_w,
                                                int crop_h, int resize_w, int resize_h, PaddingAtrr& padding_in,
                                                tqcv_resize_algorithm resize_alg = TQCV_INTER_NEAREST);

    int vpp_resize_padding(TQImage& input, TQImage& output, int resize_w, int resize_h, PaddingAtrr& padding_in,
                           tqcv_resize_algorithm resize_alg = TQCV_INTER_NEAREST);
    TQImage vpp_resize_padding(TQImage& input, int resize_w, int resize_h, PaddingAtrr& padding_in,
                               tqcv_resize_algorithm resize_alg = TQCV_INTER_NEAREST);
    template <std::size_t N>
    TQImageArray<N> vpp_resize_padding(TQImageArray<N>& input, int resize_w, int resize_h, PaddingAtrr& padding_in,
                                       tqcv_resize_algorithm resize_alg = TQCV_INTER_NEAREST);

    // Tensor-unit scale of the crop into padding_in's window of a new resize_w x resize_h BGR/RGB
    // planar 8-bit image, the rest in the padding colour. Throws KovaTQImageError; the caller owns
    // the returned descriptor.
    tq_image crop_and_resize_padding(tq_image input, int crop_x0, int crop_y0, int crop_w, int crop_h, int resize_w,
                                     int resize_h, PaddingAtrr& padding_in,
                                     tqcv_resize_algorithm resize_alg = TQCV_INTER_NEAREST);
    TQImage crop_and_resize_padding(TQImage& input, int crop_x0, int crop_y0, int crop_w, int crop_h, int resize_w,
                                    int resize_h, PaddingAtrr& padding_in,
                                    tqcv_resize_algorithm resize_alg = TQCV_INTER_NEAREST);

    // ---- colour conversions, warps and copies ----
    int convert_to(tq_image* input, tq_image* output, const AlphaBeta& alpha_beta, int input_num = 1);
    int convert_to(TQImage& input, TQImage& output, const AlphaBeta& alpha_beta);
    TQImage convert_to(TQImage& input, const AlphaBeta& alpha_beta);
    template <std::size_t N>
    TQImageArray<N> convert_to(TQImageArray<N>& input, const AlphaBeta& alpha_beta);
    template <std::size_t N>
    int convert_to(TQImageArray<N>& input, TQImageArray<N>& output, const AlphaBeta& alpha_beta);

    // VPP conversion into the output's format (a new output is BGR planar); 0 or 4009.
    int vpp_convert_format(TQImage& input, TQImage& output);
    TQImage vpp_convert_format(TQImage& input, tq_image_format_ext image_format = FORMAT_BGR_PLANAR);
    // Tensor-unit conversion; to FORMAT_GRAY through the luma plane of a YUV420P image.
    int convert_format(TQImage& input, TQImage& output);
    TQImage convert_format(TQImage& input, tq_image_format_ext image_format = FORMAT_BGR_PLANAR);
    // The luma plane of a YUV420P image as a gray image; 0, 2 or the failing call's status.
    int convert_yuv420p_to_gray(TQImage& input, TQImage& output);
    int convert_yuv420p_to_gray(tq_image& input, tq_image& output);
    int convert_yuv420p_to_gray_(tq_image& input, tq_image& output);

    int yuv2bgr(TQImage& input, TQImage& output);
    TQImage yuv2bgr(TQImage& input);
    template <std::size_t N>
    TQImageArray<N> yuv2bgr(TQImageArray<N>& input);

    // Affine warp of RGB/BGR planar images, one matrix per image.
    int warp(tq_image* input, tq_image* output, const AffineMatrix* matrix, int use_bilinear = 0,
             bool similar_to_opencv = false, int input_num = 1);
    int warp(TQImage& input, TQImage& output, const AffineMatrix& matrix, int use_bilinear = 0,
             bool similar_to_opencv = false);
    TQImage warp(TQImage& input, const AffineMatrix& matrix, int use_bilinear = 0, bool similar_to_opencv = false);
    template <std::size_t N>
    TQImageArray<N> warp(TQImageArray<N>& input, const std::array<AffineMatrix, N>& matrix, int use_bilinear = 0,
                         bool similar_to_opencv = false);
    template <std::size_t N>
    int warp(TQImageArray<N>& input, TQImageArray<N>& output, const std::array<AffineMatrix, N>& matrix,
             int use_bilinear = 0, bool similar_to_opencv = false);

    // The quadrilateral warped onto a new output_width x output_height image; throws KovaTQImageError.
    TQImage warp_perspective(TQImage& input, const Quadrilateral& coordinate, int output_width, int output_height,
                             tq_image_format_ext format = FORMAT_BGR_PLANAR,
                             tq_image_data_format_ext dtype = DATA_TYPE_EXT_1N_BYTE, int use_bilinear = 0);

    // Copies input into output at (start_x, start_y); 1 (or 4007 with padding) when it does not fit.
    int image_copy_to(tq_image input, tq_image output, int start_x = 0, int start_y = 0);
    int image_copy_to_padding(tq_image input, tq_image output, unsigned int padding_r, unsigned int padding_g,
                              unsigned int padding_b, int start_x = 0, int start_y = 0);
    // The image forms throw KovaTQImageError on every failure and return 0.
    int image_copy_to(TQImage& input, TQImage& output, int start_x = 0, int start_y = 0);
    int image_copy_to_padding(TQImage& input, TQImage& output, unsigned int padding_r, unsigned int padding_g,
                              unsigned int padding_b, int start_x = 0, int start_y = 0);
    template <std::size_t N>
    int image_copy_to(TQImageArray<N>& input, TQImageArray<N>& output, int start_x = 0, int start_y = 0);
    template <std::size_t N>
    int image_copy_to_padding(TQImageArray<N>& input, TQImageArray<N>& output, unsigned int padding_r,
                              unsigned int padding_g, unsigned int padding_b, int start_x = 0, int start_y = 0);

    // One new image per rectangle [x, y, w, h]; throws KovaTQImageError "Tqcv crop() failed!".
    std::vector<TQImage> crop(TQImage& input, std::vector<std::vector<int>> rects);

    // ---- drawing and overlays (in place) ----
    int rectangle(const TQImage& image, int x0, int y0, int w, int h, const Colour& color, int thickness = 1);
    int rectangle(const tq_image& image, int x0, int y0, int w, int h, const Colour& color, int thickness = 1);
    int rectangle_(const tq_image& image, int x0, int y0, int w, int h, const Colour& color, int thickness = 1);
    int fillRectangle(const TQImage& image, int x0, int y0, int w, int h, const Colour& color);
    int fillRectangle(const tq_image& image, int x0, int y0, int w, int h, const Colour& color);
    int fillRectangle_(const tq_image& image, int x0, int y0, int w, int h, const Colour& color);
    int putText(const TQImage& image, const std::string& text, int x, int y, const Colour& color, float fontScale,
                int thickness = 1);
    int putText(const tq_image& image, const std::string& text, int x, int y, const Colour& color, float fontScale,
                int thickness = 1);
    int putText_(const tq_image& image, const std::string& text, int x, int y, const Colour& color, float fontScale,
                 int thickness = 1);
    int drawPoint(const TQImage& image, PixelPoint center, ByteColour color, int radius);
    int drawPoint(const tq_image& image, PixelPoint center, ByteColour color, int radius);
    int drawPoint_(const tq_image& image, PixelPoint center, ByteColour color, int radius);
    int drawLines(TQImage& image, std::vector<PixelPoint>& start_points, std::vector<PixelPoint>& end_points, int line_num,
                  ByteColour color, int thickness);
    int polylines(TQImage& image, std::vector<std::vector<PixelPoint>>& pts, bool isClosed, ByteColour color,
                  int thickness = 1, int shift = 0);
    int mosaic(int mosaic_num, TQImage& image, std::vector<std::vector<int>> rects, int is_expand);
    int watermark_superpose(TQImage& image, std::string water_name, int bitmap_type, int pitch,
                            std::vector<std::vector<int>> rects, std::vector<int> color);
    // Throws KovaTQImageError "parameter error", KovaRuntimeError when the library lacks overlays.
    int tqcv_overlay(TQImage& image, std::vector<std::vector<int>> overlay_info,
                     std::vector<const TQImage*> overlay_image);

    // ---- image files and encoding ----
    // 0, 5003 (unreadable), 9 (no usable device memory).
    int imread(const std::string& filename, TQImage& image);
    TQImage imread(const std::string& filename);
    int imwrite_(const std::string& filename, const tq_image& image, const std::vector<int>& params);
    int imwrite_(const std::string& filename, const tq_image& image);
    int imwrite(const std::string& filename, const tq_image& image);
    int imwrite(const std::string& filename, const TQImage& image, const std::vector<int>& params = {});
    // Encoded bytes as a new uint8 array (needs the interpreter lock); throws KovaTQImageError.
    pybind11::array_t<uint8_t> imencode(std::string& ext, const tq_image& image);
    pybind11::array_t<uint8_t> imencode(std::string& ext, TQImage& image);
    // 1 when the picture was encoded into buf, 0 when not; throws KovaTQImageError.
    int imencode(std::string& ext, const tq_image& image, std::vector<uchar>& buf);
    int imencode(std::string& ext, TQImage& image, std::vector<uchar>& buf);
    // New image decoded on the facade's device; throws KovaTQImageError.
    TQImage imdecode(const void* data, size_t size);
    TQImage imdecode(pybind11::bytes data);

    // ---- image, matrix and tensor interop ----
    // The image borrows the tensor's device memory; throws std::invalid_argument, KovaTQImageError.
    void tensor_to_tq_image(Tensor& tensor, TQImage& img, bool bgr2rgb = false, std::string layout = "nchw");
    void tensor_to_tq_image(Tensor& tensor, TQImage& img, tq_image_format_ext format);
    TQImage tensor_to_tq_image(Tensor& tensor, bool bgr2rgb = false, std::string layout = "nchw");
    TQImage tensor_to_tq_image(Tensor& tensor, tq_image_format_ext format);
    template <std::size_t N>
    void tensor_to_tq_image(Tensor& tensor, TQImageArray<N>& img, tq_image_format_ext format);
    template <std::size_t N>
    void tensor_to_tq_image(Tensor& tensor, TQImageArray<N>& img, bool bgr2rgb = false,
                            std::string layout = "nchw");
    // The tensor aliases the image's device memory; throws KovaTQImageError.
    void tq_image_to_tensor(TQImage& image, Tensor& tensor);
    Tensor tq_image_to_tensor(TQImage& image);
    template <std::size_t N>
    void tq_image_to_tensor(TQImageArray<N>& image, Tensor& tensor);
    template <std::size_t N>
    Tensor tq_image_to_tensor(TQImageArray<N>& image);

    // Host copy of the image as an 8-bit picture; 0 or 4011.
    int tq_image_to_mat(TQImage& image, cv::Mat& mat);
    cv::Mat tq_image_to_mat(TQImage& image);
    // Wraps the matrix's memory; the image keeps the matrix alive. 0, 4003 or 4004.
    int mat_to_tq_image(cv::Mat& mat, TQImage& image);
    TQImage mat_to_tq_image(cv::Mat& mat);
    // Copies a (rows, cols, 3) uint8 array into a new device matrix; 0, 4004 or 4011.
    int mat_to_tq_image(pybind11::array_t<uint8_t>& input_array, TQImage& image);
    TQImage mat_to_tq_image(pybind11::array_t<uint8_t>& input_array);

    tq_image_data_format_ext get_tq_image_data_format(tq_data_type_e dtype);
    tq_data_type_e get_tq_data_type(tq_image_data_format_ext dtype);

    // ---- filters ----
    // 0, or 2 (refused input, library failure). The output is reset (created) or made at the input's size.
    int gaussian_blur(TQImage& input, TQImage& output, int kw, int kh, float sigmaX, float sigmaY);
    TQImage gaussian_blur(TQImage& input, int kw, int kh, float sigmaX, float sigmaY = 0.0f);
    // |derivative * scale + delta| saturated to 8 bits; 0, 2 or 4003 (empty input).
    int Sobel(TQImage& input, TQImage& output, int dx, int dy, int ksize = 3, float scale = 1.0f, float delta = 0.0f);
    TQImage Sobel(TQImage& input, int dx, int dy, int ksize = 3, float scale = 1.0f, float delta = 0.0f);
    // Width and height exchanged; 0, 2 or 4003.
    int transpose(TQImage& input, TQImage& output);
    TQImage transpose(TQImage& input);
    // output = input1 * alpha + input2 * beta + gamma; other than RGB/BGR planar inputs give a BGR
    // planar output. 0, 2 (refused) or 4009.
    int image_add_weighted(TQImage& input1, float alpha, TQImage& input2, float beta, float gamma, TQImage& output);
    TQImage image_add_weighted(TQImage& input1, float alpha, TQImage& input2, float beta, float gamma);

    // ---- box suppression ----
    // A new block (freed with std::free) of the kept count and the kept boxes, with room for all
    // proposals; throws KovaTQImageError when the library fails.
    tqcv_nms_result* nms(face_rect_t* proposals, int proposal_size, float threshold);
    // Kept boxes [K, 5] of [N, 5] float32 proposals, N <= 56000 (lock held).
    using FloatArray = pybind11::array_t<float, pybind11::array::forcecast>;
    using ByteArray = pybind11::array_t<unsigned char, pybind11::array::forcecast>;
    pybind11::array_t<float> nms(FloatArray proposals, float threshold);

    // ---- Fourier transforms ----
    // Input [N, 1, H, W] float32 in device memory: N signals of W samples when H is 1, else one
    // H x W matrix (N must be 1). Returns [real, imaginary], each [N, 1, H, W], owning device
    // memory mapped to host memory. Forward unscaled, inverse scaled by 1/(samples).
    std::vector<Tensor> fft(bool forward, Tensor& input);
    std::vector<Tensor> fft(bool forward, Tensor& input_real, Tensor& input_imag);
    // Spectrograms [batch, n_fft / 2 + 1, L / hop_len + 1] of [batch, L] signals, and back
    // (L is the output length; the frame count must be L / hop_len + 1). Host memory only.
    using SpectrumArrays = std::tuple<pybind11::array_t<float>, pybind11::array_t<float>>;
    SpectrumArrays stft(FloatArray input_real, FloatArray input_imag, bool realInput, bool normalize, int n_fft,
                        int hop_len, int pad_mode, int win_mode);
    std::tuple<Tensor, Tensor> stft(Tensor& input_real, Tensor& input_imag, bool realInput, bool normalize, int n_fft,
                                    int hop_len, int pad_mode, int win_mode);
    SpectrumArrays istft(FloatArray input_real, FloatArray input_imag, bool realInput, bool normalize, int L,
                         int hop_len, int pad_mode, int win_mode);
    std::tuple<Tensor, Tensor> istft(Tensor& input_real, Tensor& input_imag, bool realInput, bool normalize, int L,
                                     int hop_len, int pad_mode, int win_mode);

    // ---- vector search ----
    // Top-k (distances, int32 indices), each [queries, topK]; L2 distances are squared, ties go to
    // the lower index. Arrays and tensors must hold what the counts say. The forms taking numpy
    // arrays release the interpreter lock around their device work.
    using SearchArrays = std::tuple<pybind11::array_t<float>, pybind11::array_t<int>>;
    SearchArrays faiss_indexflatL2(FloatArray query_vecs, FloatArray query_vecs_L2norm, Tensor& database_vecs,
                                   Tensor& database_vecs_L2norm, int vec_dims, int query_vecs_nums,
                                   int database_vecs_nums, int topK);
    SearchArrays faiss_indexflatL2(FloatArray query_vecs, FloatArray query_vecs_L2norm, FloatArray database_vecs,
                                   FloatArray database_vecs_L2norm, int vec_dims, int query_vecs_nums,
                                   int database_vecs_nums, int topK);
    std::tuple<Tensor, Tensor> faiss_indexflatL2(Tensor& query_vecs, Tensor& query_vecs_L2norm, Tensor& database_vecs,
                                                 Tensor& database_vecs_L2norm, int vec_dims, int query_vecs_nums,
                                                 int database_vecs_nums, int topK);
    SearchArrays faiss_indexflatIP(FloatArray query_vecs, FloatArray database_vecs, int vec_dims, int query_vecs_nums,
                                   int database_vecs_nums, int topK);
    SearchArrays faiss_indexflatIP(FloatArray query_vecs, Tensor& database_vecs, int vec_dims, int query_vecs_nums,
                                   int database_vecs_nums, int topK);
    std::tuple<Tensor, Tensor> faiss_indexflatIP(Tensor& query_vecs, Tensor& database_vecs, int vec_dims,
                                                 int query_vecs_nums, int database_vecs_nums, int topK);

    // Product quantisation: centroids [slice][centroid][sub-vector], one code byte per slice.
    // encoded_vecs (and the SDC output tensors) must own device memory of exactly the result's size.
    int faiss_indexPQ_encode(Tensor& input_vecs, Tensor& centroids_vecs, Tensor& encoded_vecs, int encode_vecs_num,
                             int vec_dims, int slice_num, int centroids_num, int IP_metric);
    Tensor faiss_indexPQ_encode(FloatArray input_vecs, Tensor& centroids_vecs, int encode_vecs_num, int vec_dims,
                                int slice_num, int centroids_num, int IP_metric);
    pybind11::array_t<unsigned char> faiss_indexPQ_encode(FloatArray input_vecs, FloatArray centroids_vecs,
                                                          int encode_vecs_num, int vec_dims, int slice_num,
                                                          int centroids_num, int IP_metric);
    int faiss_indexPQ_encode(FloatArray input_vecs, Tensor& centroids_vecs, Tensor& encoded_vecs, int encode_vecs_num,
                             int vec_dims, int slice_num, int centroids_num, int IP_metric);
    std::tuple<Tensor, Tensor> faiss_indexPQ_ADC(Tensor& nxquery_vecs, Tensor& centroids_vecs, Tensor& nycodes_vecs,
                                                 int vec_dims, int slice_num, int centroids_num,
                                                 int database_vecs_num, int query_vecs_num, int topK, int IP_metric);
    SearchArrays faiss_indexPQ_ADC(FloatArray nxquery_vecs, Tensor& centroids_vecs, Tensor& nycodes_vecs, int vec_dims,
                                   int slice_num, int centroids_num, int database_vecs_num, int query_vecs_num,
                                   int topK, int IP_metric);
    SearchArrays faiss_indexPQ_ADC(FloatArray nxquery_vecs, FloatArray centroids_vecs, ByteArray nycodes_vecs,
                                   int vec_dims, int slice_num, int centroids_num, int database_vecs_num,
                                   int query_vecs_num, int topK, int IP_metric);
    // The SDC table is [slice][query code][database code].
    int faiss_indexPQ_SDC(Tensor& nxcodes_vecs, Tensor& nycodes_vecs, Tensor& sdc_table, Tensor& distances,
                          Tensor& indices, int slice_num, int centroids_num, int database_vecs_num, int query_vecs_num,
                          int topK, int IP_metric);
    SearchArrays faiss_indexPQ_SDC(ByteArray nxcodes_vecs, Tensor& nycodes_vecs, Tensor& sdc_table, int slice_num,
                                   int centroids_num, int database_vecs_num, int query_vecs_num, int topK,
                                   int IP_metric);
    SearchArrays faiss_indexPQ_SDC(ByteArray nxcodes_vecs, ByteArray nycodes_vecs, FloatArray sdc_table, int slice_num,
                                   int centroids_num, int database_vecs_num, int query_vecs_num, int topK,
                                   int IP_metric);
    SearchArrays faiss_indexPQ_SDC(Tensor& nxcodes_vecs, Tensor& nycodes_vecs, Tensor& sdc_table, int slice_num,
                                   int centroids_num, int database_vecs_num, int query_vecs_num, int topK,
                                   int IP_metric);

private:
    tq_handle_t raw() const { return handle_.data(); }

    Handle handle_;
};

}  // namespace kova
