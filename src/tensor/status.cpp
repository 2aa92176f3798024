/*
 * Turns kova status codes into text and exceptions. MAP_RET_DESC gives ret_to_string a fixed
 * description for each known code. check_return_status ignores 0 and picks an error class from
 * code / 1000 for every other code. Classes 1 to 7 each have a class text; any other nonzero code
 * becomes KovaUnknownError.
 */
#include "kova/status.h"

#include "internal/status_error.h"

namespace kova {

// The lookup table for ret_to_string. Because std::unordered_map construction keeps the first of
// any duplicate keys, a code listed twice would keep only its first description. Order in the list
// has no effect on lookup. Adding a status code means adding its line here, or ret_to_string
// returns nothing for it.
const std::unordered_map<kova_status_t, std::string> MAP_RET_DESC = {
    {KOVA_ERR_DEV_BASIC, "Failed due to a generic device error."},
    {KOVA_ERR_DEV_INIT, "Failed to initialize device resources."},
    {KOVA_ERR_DEV_CLOSE, "Failed to close device resources properly."},
    {KOVA_ERR_DEV_HANDLE, "Failed due to an invalid device handle."},
    {KOVA_ERR_DEV_MALLOC, "Failed to allocate device or system memory."},
    {KOVA_ERR_DEV_MCOPY, "Failed to copy memory (d2d, d2s, s2d, ...)."},
    {KOVA_ERR_DEV_MMAP, "Failed to map or unmap device memory."},
    {KOVA_ERR_DEV_QUEUE_FULL, "Failed because the queue is full."},
    {KOVA_ERR_DEV_QUEUE_EMPTY, "Failed because the queue is empty."},
    {KOVA_ERR_TENSOR_BASIC, "Failed due to a generic tensor error."},
    {KOVA_ERR_TENSOR_INIT, "Failed to initialize a tensor."},
    {KOVA_ERR_TENSOR_EMPTY, "Failed because the tensor is empty."},
    {KOVA_ERR_TENSOR_SHAPE, "Failed due to an invalid tensor shape."},
    {KOVA_ERR_TENSOR_DTYPE, "Failed due to an invalid tensor data type."},
    {KOVA_ERR_TENSOR_SIZE, "Failed because tensor size does not match."},
    {KOVA_ERR_TENSOR_PARAM, "Failed due to invalid tensor parameters."},
    {KOVA_ERR_TENSOR_SYSMEM, "Failed due to invalid tensor system memory status."},
    {KOVA_ERR_TENSOR_DEVMEM, "Failed due to invalid tensor device memory status."},
    {KOVA_ERR_TENSOR_CONVERT, "Failed to convert the tensor."},
    {KOVA_ERR_TENSOR_DUMP, "Failed to dump tensor data."},
    {KOVA_ERR_ENGINE_BASIC, "Failed due to a generic engine error."},
    {KOVA_ERR_ENGINE_INIT, "Failed to initialize the engine."},
    {KOVA_ERR_ENGINE_MODEL_FILE, "Failed due to an invalid tqmodel file."},
    {KOVA_ERR_ENGINE_MODEL_LOAD, "Failed to load the tqmodel."},
    {KOVA_ERR_ENGINE_IO_DTYPE, "Failed due to an invalid data type for input/output."},
    {KOVA_ERR_ENGINE_IO_SHAPE, "Failed due to an invalid shape for input/output."},
    {KOVA_ERR_ENGINE_INPUT, "Failed due to invalid input to the engine."},
    {KOVA_ERR_ENGINE_OUTPUT, "Failed due to invalid output from the engine."},
    {KOVA_ERR_ENGINE_GRAPH, "Failed due to an invalid computational graph."},
    {KOVA_ERR_ENGINE_INFER, "Failed during the inference process."},
    {KOVA_ERR_ENGINE_PUSH, "Failed to push data to the engine."},
    {KOVA_ERR_ENGINE_GET, "Failed to get data from the engine."},
    {KOVA_ERR_IMAGE_BASIC, "Failed due to a generic TQImage error."},
    {KOVA_ERR_IMAGE_INIT, "Failed to initialize TQImage."},
    {KOVA_ERR_IMAGE_EMPTY, "Failed because TQImage is empty."},
    {KOVA_ERR_IMAGE_SHAPE, "Failed due to an invalid TQImage shape."},
    {KOVA_ERR_IMAGE_DTYPE, "Failed due to an invalid TQImage data type."},
    {KOVA_ERR_IMAGE_PIXFMT, "Failed due to an invalid pixel format."},
    {KOVA_ERR_IMAGE_PARAM, "Failed due to invalid TQImage parameters."},
    {KOVA_ERR_IMAGE_UNSUPPORTED, "Failed because the operation is not supported."},
    {KOVA_ERR_IMAGE_TQCV, "Failed to execute a tqcv function for TQImage."},
    {KOVA_ERR_IMAGE_MALLOC, "Failed to allocate memory for TQImage."},
    {KOVA_ERR_IMAGE_CONVERT, "Failed to convert TQImage."},
    {KOVA_ERR_IMAGE_IPC_INIT, "Failed to initialize IPC resource."},
    {KOVA_ERR_IMAGE_IPC_SEND, "Failed on IPC send side."},
    {KOVA_ERR_IMAGE_IPC_RECV, "Failed on IPC receive side."},
    {KOVA_ERR_DECODER_BASIC, "Failed due to a generic decoder error."},
    {KOVA_ERR_DECODER_INIT, "Failed to initialize the decoder."},
    {KOVA_ERR_DECODER_OPEN_INPUT, "Failed to open the input file for decoding."},
    {KOVA_ERR_DECODER_PARSE_FORMAT, "Failed to parse the input format."},
    {KOVA_ERR_DECODER_OPEN_CODEC, "Failed to open the codec for decoding."},
    {KOVA_ERR_DECODER_READ, "Failed to read a frame for decoding."},
    {KOVA_ERR_DECODER_EOF, "Failed because the end of the file was reached during decoding."},
    {KOVA_ERR_DECODER_TIMEOUT, "Failed due to a timeout while reading a frame."},
    {KOVA_ERR_DECODER_CONVERT, "Failed to convert the decoded frame."},
    {KOVA_ERR_DECODER_DUMP, "Failed to dump decoder data."},
    {KOVA_ERR_DECODER_JPEG, "Failed to decode a JPEG image."},
    {KOVA_ERR_DECODER_ADD_CHANNEL, "Failed to add a channel to the MultiDecoder."},
    {KOVA_ERR_DECODER_DEL_CHANNEL, "Failed to delete a channel from the MultiDecoder."},
    {KOVA_ERR_DECODER_CLEAR_QUEUE, "Failed to clear the MultiDecoder queue."},
    {KOVA_ERR_DECODER_READ_MULTI, "Failed to read a frame from the MultiDecoder."},
    {KOVA_ERR_ENCODER_BASIC, "Failed due to a generic encoder error."},
    {KOVA_ERR_ENCODER_INIT, "Failed to initialize the encoder."},
    {KOVA_ERR_ENCODER_OPEN_OUTPUT, "Failed to open the output file for encoding."},
    {KOVA_ERR_ENCODER_PARSE_FORMAT, "Failed to parse the output format."},
    {KOVA_ERR_ENCODER_OPEN_CODEC, "Failed to open the codec for encoding."},
    {KOVA_ERR_ENCODER_WRITE, "Failed to write video data during encoding."},
    {KOVA_ERR_ENCODER_EOF, "Failed because the end of the file was reached during encoding."},
    {KOVA_ERR_ENCODER_CONVERT, "Failed to convert TQImage to frame for encoding."},
    {KOVA_ERR_ENCODER_DUMP, "Failed to dump encoder data."},
    {KOVA_ERR_ENCODER_JPEG, "Failed to encode a JPEG image."},
    {KOVA_ERR_RUNTIME_CREATE, "Failed to create a runtime."},
};

std::string ret_to_string(int code) {
    // Any int is accepted and cast to kova_status_t, so codes outside the enum are simply looked
    // up and missed.
    auto it = MAP_RET_DESC.find(static_cast<kova_status_t>(code));
    // An unknown code gives an empty string, not an error, so callers that print the result may
    // print nothing.
    return it == MAP_RET_DESC.end() ? std::string() : it->second;
}

// Integer division takes the class from the thousands. For example, 3012 / 1000 gives 3, which
// selects the engine text. Division truncates toward zero, so -2005 gives -2, and any code from 1
// to 999 gives 0.
int kova_status_to_exception_type(int code) { return code / 1000; }

void check_return_status(int code) {
    // 0 is success and returns without building anything.
    if (code == 0) return;
    // Index 0 is a placeholder that is never read, because only types 1 to 7 index the array. Each
    // position lines up with the class number from kova_status_to_exception_type: 1 device, 2
    // tensor, 3 engine, 4 TQImage, 5 decoder, 6 encoder, 7 runtime.
    static const char* const kClassText[] = {nullptr,
                                             "Device related error!",
                                             "Tensor related error!",
                                             "Engine related error!",
                                             "TQImage related error!",
                                             "Decoder related error!",
                                             "Encoder related error!",
                                             "Runtime related error!"};
    const int type = kova_status_to_exception_type(code);
    // The range check keeps the array index within its eight entries. Codes of 8000 and above,
    // negative codes and codes below 1000 never reach detail::throw_status_class.
    if (type >= 1 && type <= 7) detail::throw_status_class(code, kClassText[type]);
    // Reached by every nonzero code whose class lies outside 1 to 7. The message carries the raw
    // code, for example "Error occurred with status code 9001".
    throw KovaUnknownError("Error occurred with status code " + std::to_string(code));
}

}  // namespace kova
