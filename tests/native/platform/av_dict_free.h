#pragma once

extern "C" {
#include <libavutil/dict.h>
}

// Frees an option dictionary a test fills and hands to a codec.
struct DictFree {
    AVDictionary* dict = nullptr;
    ~DictFree() { av_dict_free(&dict); }
};
