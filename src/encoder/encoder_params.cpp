/*
 * Builds the encoder's integer parameter table: the defaults are overwritten in order by each
 * colon-separated pair, so a repeated key keeps its last value. Example: "width=1280:qp=30" yields
 * width 1280, qp 30, and the defaults for the rest.
 */
#include "encoder/encoder_params.h"

#include <sstream>
#include <stdexcept>

#include <spdlog/spdlog.h>

namespace kova::encoder {

std::map<std::string, int> enc_params_prase(const std::string& params) {
    std::map<std::string, int> table = {
        {"width", 1920}, {"height", 1080}, {"framerate", 25}, {"bitrate", 2000}, {"gop", 32},  {"gop_preset", 3},
        {"mb_rc", 0},    {"qp", -1},       {"bg", 0},         {"nr", 0},         {"weightp", 0},
    };
    if (params.empty()) return table;
    std::stringstream pieces(params);
    std::string piece;
    while (std::getline(pieces, piece, ':')) {
        size_t eq = piece.find('=');
        // eq == 0 rejects an empty key such as "=5"; an empty piece, as in "a=1::b=2", has no '='
        // and is rejected too.
        if (eq == std::string::npos || eq == 0) {
            throw std::invalid_argument("encoder parameter is not key=value: " + piece);
        }
        std::string key = piece.substr(0, eq);
        std::string value = piece.substr(eq + 1);
        size_t used = 0;
        int parsed = std::stoi(value, &used, 10);
        // stoi stops at the first non-digit, so "25fps" leaves used at 2 against a size of 5 and
        // is refused.
        if (used != value.size()) throw std::invalid_argument("stoi");
        table[key] = parsed;
        SPDLOG_INFO("encode params: {}={}", key, value);
    }
    return table;
}

}  // namespace kova::encoder
