#pragma once

#include <map>
#include <string>

namespace kova::encoder {

// The parameter table: defaults first, then every key=value pair of `params` (pairs joined by
// ':'; a new key is kept too). Throws std::invalid_argument for a piece without '=' and
// std::invalid_argument / std::out_of_range ("stoi") for a value that is no integer.
std::map<std::string, int> enc_params_prase(const std::string& params);

}  // namespace kova::encoder
