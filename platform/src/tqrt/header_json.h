#pragma once
// The JSON of tqmodel headers: parsing within the format's limits, and typed reads of its fields.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "format_error.h"

namespace tqrt {

using Json = nlohmann::json;

// Parses one complete document. Throws FormatError ("header JSON: ...") on a syntax error, a number
// out of double range, a value more than 64 levels below the top, a duplicate key or a NUL in a string.
Json parse_header_json(std::string_view text);

// Typed reads: each throws FormatError naming `what` when the value has another kind.
bool read_bool(const Json& value, const char* what);
double read_number(const Json& value, const char* what);
// An integral number within [lo, hi] (4 and 4.0 alike).
long long read_int(const Json& value, const char* what, long long lo, long long hi);
const std::string& read_string(const Json& value, const char* what);
const Json::array_t& read_array(const Json& value, const char* what);
// Member of an object: member() throws FormatError when it is absent, find_member() returns null.
const Json& member(const Json& object, const std::string& key);
const Json* find_member(const Json& object, const std::string& key);

}  // namespace tqrt
