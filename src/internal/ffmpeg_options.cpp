/*
 * Formats whatever an FFmpeg options dictionary still holds, for reporting.
 */
#include "internal/ffmpeg_options.h"

namespace kova::ff {

std::string unused_options(AVDictionary* options) {
    std::string text;
    const AVDictionaryEntry* entry = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
    // steps to the next.
    while ((entry = av_dict_get(options, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        if (!text.empty()) text += ", ";
        text += std::string(entry->key) + "=" + entry->value;
    }
    return text;
}

}  // namespace kova::ff
