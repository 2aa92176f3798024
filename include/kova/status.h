/*
 * Defines the library's numeric status codes, a message table and helpers that turn a code into
 * its text or its category, and the exception classes that callers catch. A code's category (code
 * / 1000) links each enum group to the exception class that check_return_status throws for it.
 */
#pragma once

#include <stdexcept>
#include <string>
#include <unordered_map>

#include "kova/export.h"

namespace kova {

// Failure codes, grouped by thousands: 1 device, 2 tensor, 3 engine, 4 image,
// 5 decoder, 6 encoder, 7 runtime. 0 means success and has no entry.
enum kova_status_t {
    // Later names in each group count up by one from the group's base, so KOVA_ERR_DEV_INIT is
    // 1002 and KOVA_ERR_DEV_QUEUE_EMPTY is 1009; a new name appended to a group takes the next
    // number.
    KOVA_ERR_DEV_BASIC = 1001,
    KOVA_ERR_DEV_INIT,
    KOVA_ERR_DEV_CLOSE,
    KOVA_ERR_DEV_HANDLE,
    KOVA_ERR_DEV_MALLOC,
    KOVA_ERR_DEV_MCOPY,
    KOVA_ERR_DEV_MMAP,
    KOVA_ERR_DEV_QUEUE_FULL,
    KOVA_ERR_DEV_QUEUE_EMPTY,

    // Tensor codes run from 2001 to 2011 (KOVA_ERR_TENSOR_DUMP); a group must stay below the next
    // thousand, or code / 1000 would report the wrong category.
    KOVA_ERR_TENSOR_BASIC = 2001,
    KOVA_ERR_TENSOR_INIT,
    KOVA_ERR_TENSOR_EMPTY,
    KOVA_ERR_TENSOR_SHAPE,
    KOVA_ERR_TENSOR_DTYPE,
    KOVA_ERR_TENSOR_SIZE,
    KOVA_ERR_TENSOR_PARAM,
    KOVA_ERR_TENSOR_SYSMEM,
    KOVA_ERR_TENSOR_DEVMEM,
    KOVA_ERR_TENSOR_CONVERT,
    KOVA_ERR_TENSOR_DUMP,

    // Engine codes end at 3012 (KOVA_ERR_ENGINE_GET), image codes at 4014, decoder codes at 5015
    // and encoder codes at 6010.
    KOVA_ERR_ENGINE_BASIC = 3001,
    KOVA_ERR_ENGINE_INIT,
    KOVA_ERR_ENGINE_MODEL_FILE,
    KOVA_ERR_ENGINE_MODEL_LOAD,
    KOVA_ERR_ENGINE_IO_DTYPE,
    KOVA_ERR_ENGINE_IO_SHAPE,
    KOVA_ERR_ENGINE_INPUT,
    KOVA_ERR_ENGINE_OUTPUT,
    KOVA_ERR_ENGINE_GRAPH,
    KOVA_ERR_ENGINE_INFER,
    KOVA_ERR_ENGINE_PUSH,
    KOVA_ERR_ENGINE_GET,

    KOVA_ERR_IMAGE_BASIC = 4001,
    KOVA_ERR_IMAGE_INIT,
    KOVA_ERR_IMAGE_EMPTY,
    KOVA_ERR_IMAGE_SHAPE,
    KOVA_ERR_IMAGE_DTYPE,
    KOVA_ERR_IMAGE_PIXFMT,
    KOVA_ERR_IMAGE_PARAM,
    KOVA_ERR_IMAGE_UNSUPPORTED,
    KOVA_ERR_IMAGE_TQCV,
    KOVA_ERR_IMAGE_MALLOC,
    KOVA_ERR_IMAGE_CONVERT,
    KOVA_ERR_IMAGE_IPC_INIT,
    KOVA_ERR_IMAGE_IPC_SEND,
    KOVA_ERR_IMAGE_IPC_RECV,

    KOVA_ERR_DECODER_BASIC = 5001,
    KOVA_ERR_DECODER_INIT,
    KOVA_ERR_DECODER_OPEN_INPUT,
    KOVA_ERR_DECODER_PARSE_FORMAT,
    KOVA_ERR_DECODER_OPEN_CODEC,
    KOVA_ERR_DECODER_READ,
    KOVA_ERR_DECODER_EOF,
    KOVA_ERR_DECODER_TIMEOUT,
    KOVA_ERR_DECODER_CONVERT,
    KOVA_ERR_DECODER_DUMP,
    KOVA_ERR_DECODER_JPEG,
    KOVA_ERR_DECODER_ADD_CHANNEL,
    KOVA_ERR_DECODER_DEL_CHANNEL,
    KOVA_ERR_DECODER_CLEAR_QUEUE,
    KOVA_ERR_DECODER_READ_MULTI,

    KOVA_ERR_ENCODER_BASIC = 6001,
    KOVA_ERR_ENCODER_INIT,
    KOVA_ERR_ENCODER_OPEN_OUTPUT,
    KOVA_ERR_ENCODER_PARSE_FORMAT,
    KOVA_ERR_ENCODER_OPEN_CODEC,
    KOVA_ERR_ENCODER_WRITE,
    KOVA_ERR_ENCODER_EOF,
    KOVA_ERR_ENCODER_CONVERT,
    KOVA_ERR_ENCODER_DUMP,
    KOVA_ERR_ENCODER_JPEG,

    // The runtime group has only this one code; 7001 / 1000 gives category 7.
    KOVA_ERR_RUNTIME_CREATE = 7001,
};

// Every status code with its message; read-only after load.
KOVA_API extern const std::unordered_map<kova_status_t, std::string> MAP_RET_DESC;

// The message of `code`, or "" when the table has no entry (0 included).
KOVA_API std::string ret_to_string(int code);

// The category of `code`: code / 1000, truncated toward zero.
KOVA_API int kova_status_to_exception_type(int code);

// Returns for 0; otherwise throws the class of the code's category with its fixed text.
KOVA_API void check_return_status(int code);

// Each generated class forwards its message to Base through an explicit constructor; the macro is
// undefined after use, so files that include this header never see it.
#define KOVA_DECLARE_ERROR(Name, Base)                                   \
    class KOVA_API Name : public Base {                                  \
    public:                                                              \
        explicit Name(const std::string& msg) : Base(msg) {}             \
    }

// Every Kova*Error derives from KovaBaseError and so from std::runtime_error, so a single catch of
// KovaBaseError takes all of them.
KOVA_DECLARE_ERROR(KovaBaseError, std::runtime_error);
KOVA_DECLARE_ERROR(KovaDeviceError, KovaBaseError);
KOVA_DECLARE_ERROR(KovaTensorError, KovaBaseError);
KOVA_DECLARE_ERROR(KovaEngineError, KovaBaseError);
KOVA_DECLARE_ERROR(KovaTQImageError, KovaBaseError);
KOVA_DECLARE_ERROR(KovaDecoderError, KovaBaseError);
KOVA_DECLARE_ERROR(KovaEncoderError, KovaBaseError);
KOVA_DECLARE_ERROR(KovaRuntimeError, KovaBaseError);
KOVA_DECLARE_ERROR(KovaUnknownError, KovaBaseError);
// These three derive from std::logic_error instead, so a catch of KovaBaseError or
// std::runtime_error does not take them.
KOVA_DECLARE_ERROR(MemoryError, std::logic_error);
KOVA_DECLARE_ERROR(NotSupport, std::logic_error);
KOVA_DECLARE_ERROR(DataTypeError, std::logic_error);

#undef KOVA_DECLARE_ERROR

}  // namespace kova
