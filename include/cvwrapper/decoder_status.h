#pragma once

namespace kova {

// State of one channel of a multi-channel decoder.
enum DecoderStatus { NONE = -1, OPENED = 0, CLOSED = 1, STATUS_MAX = 2 };

}  // namespace kova
