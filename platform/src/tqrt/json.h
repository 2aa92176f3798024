#pragma once
// Minimal JSON reader for tqmodel headers: objects, arrays, strings, numbers, true/false/null.

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tqrt {

struct FormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Json {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    // Parses one complete document; throws FormatError with the byte position on any syntax error.
    static Json parse(std::string_view text);

    Kind kind() const { return kind_; }
    // Typed accessors throw FormatError naming `what` when the value has another kind.
    bool as_bool(const char* what) const;
    double as_number(const char* what) const;
    // An integral number within [lo, hi].
    long long as_int(const char* what, long long lo, long long hi) const;
    const std::string& as_string(const char* what) const;
    const std::vector<Json>& as_array(const char* what) const;
    // Member of an object; throws FormatError when absent. find() returns null when absent.
    const Json& at(const std::string& key) const;
    const Json* find(const std::string& key) const;

private:
    friend class JsonParser;
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    double number_ = 0;
    std::string string_;
    std::vector<Json> array_;
    std::map<std::string, Json> object_;
};

}  // namespace tqrt
