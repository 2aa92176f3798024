#pragma once

#include <string>

extern "C" {
#include <libavutil/dict.h>
}

namespace kova::ff {

// The options nobody took, as "key=value, ..." (empty when all were used).
std::string unused_options(AVDictionary* options);

}  // namespace kova::ff
