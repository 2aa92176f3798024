/*
 * A recursive-descent parser turns header text into Json values, and the typed accessors read them
 * back, throwing FormatError on any mismatch. JsonParser walks one string_view with a single byte
 * cursor. parse_value dispatches on the first non-space byte: objects and arrays recurse one level
 * deeper, and strings and numbers are decoded by their own helpers. Every parse failure reports
 * the cursor's byte position. The parser is a friend of Json and fills its private fields
 * directly, so a parsed value sets the field its kind uses and leaves the others at their
 * defaults.
 */
#include "json.h"

#include <cmath>
#include <cstdlib>

namespace tqrt {

namespace {
constexpr int kMaxDepth = 64;  // headers nest a few levels; this bounds recursion on hostile input
}

class JsonParser {
public:
    explicit JsonParser(std::string_view text) : text_(text) {}

    // The whole input must be one value followed only by whitespace. For example, "{} {}" fails
    // with trailing characters at byte 3.
    Json document() {
        Json value = parse_value(0);
        skip_space();
        if (pos_ != text_.size()) fail("trailing characters");
        return value;
    }

private:
    [[noreturn]] void fail(const std::string& why) const {
        throw FormatError("header JSON: " + why + " at byte " + std::to_string(pos_));
    }

    void skip_space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                       text_[pos_] == '\r'))
            ++pos_;
    }

    bool consume(char c) {
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    void expect(char c) {
        if (!consume(c)) fail(std::string("expected '") + c + "'");
    }

    // Matches the literal at the cursor without skipping space, which parse_value has already
    // done. A truncated "nul" does not match and falls through to parse_number, which fails on 'n'
    // as an unexpected character.
    bool consume_word(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    Json parse_value(int depth) {
        // Depth counts the containers above a value, with the top value at 0. A value inside 64
        // nested containers still parses, and one inside 65 fails.
        if (depth > kMaxDepth) fail("nesting too deep");
        skip_space();
        if (pos_ >= text_.size()) fail("unexpected end");
        Json value;
        const char c = text_[pos_];
        if (c == '{') {
            ++pos_;
            value.kind_ = Json::Kind::Object;
            if (consume('}')) return value;
            // Each round reads a key, ':' and a value, and a ',' starts another round. So
            // "{"a":1,}" fails with "expected string" at the '}'.
            do {
                skip_space();
                std::string key = parse_string();
                expect(':');
                Json member = parse_value(depth + 1);
                // std::map::emplace keeps the first value and reports false for a repeated key.
                // That refusal becomes an error rather than an overwrite, and members end up in
                // key order rather than text order.
                if (!value.object_.emplace(std::move(key), std::move(member)).second) fail("duplicate key");
            } while (consume(','));
            expect('}');
        } else if (c == '[') {
            ++pos_;
            value.kind_ = Json::Kind::Array;
            if (consume(']')) return value;
            do {
                value.array_.push_back(parse_value(depth + 1));
            } while (consume(','));
            expect(']');
        } else if (c == '"') {
            value.kind_ = Json::Kind::String;
            value.string_ = parse_string();
        } else if (consume_word("true")) {
            value.kind_ = Json::Kind::Bool;
            value.bool_ = true;
        } else if (consume_word("false")) {
            value.kind_ = Json::Kind::Bool;
        } else if (consume_word("null")) {
            value.kind_ = Json::Kind::Null;
        } else {
            value.kind_ = Json::Kind::Number;
            value.number_ = parse_number();
        }
        return value;
    }

    double parse_number() {
        const size_t start = pos_;
        // The token is the longest run of characters that may appear in a number. So "1-2" is
        // taken whole, and strtod then stops after the 1 and the end check refuses it.
        while (pos_ < text_.size() && std::string_view("+-0123456789.eE").find(text_[pos_]) != std::string_view::npos)
            ++pos_;
        if (start == pos_) fail("unexpected character");
        const std::string token(text_.substr(start, pos_ - start));
        char* end = nullptr;
        const double number = std::strtod(token.c_str(), &end);
        // strtod must consume the whole token, and an overflow to infinity is refused: "1e400"
        // fails here.
        if (end != token.c_str() + token.size() || !std::isfinite(number)) fail("bad number");
        return number;
    }

    std::string parse_string() {
        if (pos_ >= text_.size() || text_[pos_] != '"') fail("expected string");
        ++pos_;
        std::string out;
        while (true) {
            if (pos_ >= text_.size()) fail("unterminated string");
            const char c = text_[pos_++];
            if (c == '"') return out;
            // Raw bytes below 0x20 must be escaped. Bytes of 0x80 and above pass through
            // unchanged, so UTF-8 text is copied as it stands.
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) fail("unterminated string");
            const char e = text_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': append_utf8(out, parse_hex4()); break;
                default: fail("bad escape");
            }
        }
    }

    // Exactly four hex digits of either case are read, so a code is at most 0xFFFF.
    unsigned parse_hex4() {
        if (pos_ + 4 > text_.size()) fail("bad \\u escape");
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = text_[pos_++];
            code <<= 4;
            if (h >= '0' && h <= '9') code |= h - '0';
            else if (h >= 'a' && h <= 'f') code |= h - 'a' + 10;
            else if (h >= 'A' && h <= 'F') code |= h - 'A' + 10;
            else fail("bad \\u escape");
        }
        return code;
    }

    void append_utf8(std::string& out, unsigned code) {
        // Names end up in C strings: an embedded NUL would silently truncate them.
        if (code == 0) fail("NUL in string");
        // Surrogate halves are refused, so characters beyond 0xFFFF can appear only as raw UTF-8
        // bytes, not as escapes.
        if (code >= 0xD800 && code <= 0xDFFF) fail("surrogate escapes are not supported");
        // Codes take one to three UTF-8 bytes. For example, 0xE9 becomes 0xC3 (0xC0 | 0xE9 >> 6)
        // followed by 0xA9 (0x80 | 0x29).
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    std::string_view text_;
    size_t pos_ = 0;
};

Json Json::parse(std::string_view text) { return JsonParser(text).document(); }

namespace {
[[noreturn]] void wrong_kind(const char* what, const char* expected) {
    throw FormatError(std::string(what) + ": expected " + expected);
}
}  // namespace

bool Json::as_bool(const char* what) const {
    if (kind_ != Kind::Bool) wrong_kind(what, "true or false");
    return bool_;
}

double Json::as_number(const char* what) const {
    if (kind_ != Kind::Number) wrong_kind(what, "a number");
    return number_;
}

long long Json::as_int(const char* what, long long lo, long long hi) const {
    const double n = as_number(what);
    // Integral means the double equals its floor, so 4 and 4.0 pass and 4.5 fails. Both bounds are
    // compared as doubles before the final conversion.
    if (n != std::floor(n) || n < static_cast<double>(lo) || n > static_cast<double>(hi))
        throw FormatError(std::string(what) + ": expected an integer in [" + std::to_string(lo) + ", " +
                          std::to_string(hi) + "]");
    return static_cast<long long>(n);
}

const std::string& Json::as_string(const char* what) const {
    if (kind_ != Kind::String) wrong_kind(what, "a string");
    return string_;
}

const std::vector<Json>& Json::as_array(const char* what) const {
    if (kind_ != Kind::Array) wrong_kind(what, "an array");
    return array_;
}

const Json& Json::at(const std::string& key) const {
    const Json* member = find(key);
    if (!member) throw FormatError("missing \"" + key + "\"");
    return *member;
}

// Asking a non-object for a member is an error rather than an absent member. find() returns null
// only for an object that lacks the key.
const Json* Json::find(const std::string& key) const {
    if (kind_ != Kind::Object) throw FormatError("expected an object holding \"" + key + "\"");
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &it->second;
}

}  // namespace tqrt
