#include "header_json.h"

#include <cmath>
#include <set>
#include <type_traits>
#include <vector>

namespace tqrt {

namespace {

constexpr int kMaxDepth = 64;  // headers nest a few levels; this bounds the work on hostile input

[[noreturn]] void refuse(const std::string& why) { throw FormatError("header JSON: " + why); }

// What the format refuses beyond JSON syntax, checked as the parser reports each piece.
class HeaderRules {
public:
    bool check(int depth, Json::parse_event_t event, const Json& parsed) {
        if (depth > kMaxDepth) refuse("nesting too deep");
        switch (event) {
            case Json::parse_event_t::object_start: keys_.emplace_back(); break;
            case Json::parse_event_t::object_end: keys_.pop_back(); break;
            case Json::parse_event_t::key:
                check_text(parsed);
                if (!keys_.back().insert(parsed.get_ref<const std::string&>()).second)
                    refuse("duplicate key \"" + parsed.get_ref<const std::string&>() + "\"");
                break;
            case Json::parse_event_t::value:
                if (parsed.is_string()) check_text(parsed);
                break;
            default: break;
        }
        return true;
    }

private:
    // Names end up in C strings: an embedded NUL would silently truncate them.
    static void check_text(const Json& text) {
        if (text.get_ref<const std::string&>().find('\0') != std::string::npos) refuse("NUL in string");
    }

    std::vector<std::set<std::string>> keys_;  // keys of each open object, innermost last
};

[[noreturn]] void wrong_kind(const char* what, const char* expected) {
    throw FormatError(std::string(what) + ": expected " + expected);
}

// Whether an integral value of type T lies within [lo, hi].
template <typename T>
bool within(T n, long long lo, long long hi) {
    if constexpr (std::is_unsigned_v<T>)
        return hi >= 0 && n <= static_cast<unsigned long long>(hi) && static_cast<long long>(n) >= lo;
    else
        return n >= lo && n <= hi;
}

// The library's reason without its "[id] parse error at line L, column C: " prefix nor the quote of what it
// last read (the file's own bytes, of any length), and the offset of the offending byte.
std::string syntax_error(const Json::parse_error& e) {
    const std::string_view what = e.what();
    const size_t start = what.find(": ");
    std::string_view reason = what.substr(start == std::string_view::npos ? 0 : start + 2);
    constexpr std::string_view kNotAtEnd = "; expected end of input";
    if (reason.size() >= kNotAtEnd.size() && reason.substr(reason.size() - kNotAtEnd.size()) == kNotAtEnd)
        reason = "trailing characters";  // the reason the format has always given
    reason = reason.substr(0, reason.find("; last read: "));
    return std::string(reason) + " at byte " + std::to_string(e.byte > 0 ? e.byte - 1 : 0);
}

}  // namespace

Json parse_header_json(std::string_view text) {
    // The library skips a byte order mark; the format has none.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") refuse("unexpected character at byte 0");
    HeaderRules rules;
    try {
        Json document = Json::parse(text, [&rules](int depth, Json::parse_event_t event, Json& parsed) {
            return rules.check(depth, event, parsed);
        });
        // The library ends the input at a NUL byte; anywhere but after the document it is a syntax error.
        if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
            refuse("trailing characters at byte " + std::to_string(nul));
        return document;
    } catch (const Json::parse_error& e) {
        refuse(syntax_error(e));
    } catch (const Json::out_of_range&) {
        refuse("bad number");  // a number beyond double range
    }
}

bool read_bool(const Json& value, const char* what) {
    if (!value.is_boolean()) wrong_kind(what, "true or false");
    return value.get<bool>();
}

double read_number(const Json& value, const char* what) {
    if (!value.is_number()) wrong_kind(what, "a number");
    return value.get<double>();
}

long long read_int(const Json& value, const char* what, long long lo, long long hi) {
    const double n = read_number(value, what);
    // Integers compare exactly. An integral float (4.0) must lie below hi + 1, a bound that stays safe to
    // convert where hi itself has no exact double.
    const bool ok = value.is_number_unsigned()  ? within(value.get<unsigned long long>(), lo, hi)
                    : value.is_number_integer() ? within(value.get<long long>(), lo, hi)
                                                : n == std::floor(n) && n >= static_cast<double>(lo) &&
                                                      n < static_cast<double>(hi) + 1.0;
    if (!ok)
        throw FormatError(std::string(what) + ": expected an integer in [" + std::to_string(lo) + ", " +
                          std::to_string(hi) + "]");
    return value.is_number_float() ? static_cast<long long>(n) : value.get<long long>();
}

const std::string& read_string(const Json& value, const char* what) {
    if (!value.is_string()) wrong_kind(what, "a string");
    return value.get_ref<const std::string&>();
}

const Json::array_t& read_array(const Json& value, const char* what) {
    if (!value.is_array()) wrong_kind(what, "an array");
    return value.get_ref<const Json::array_t&>();
}

const Json& member(const Json& object, const std::string& key) {
    const Json* found = find_member(object, key);
    if (!found) throw FormatError("missing \"" + key + "\"");
    return *found;
}

const Json* find_member(const Json& object, const std::string& key) {
    if (!object.is_object()) throw FormatError("expected an object holding \"" + key + "\"");
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace tqrt
