#pragma once
// Reads tqmodel byte blocks.
//
// Layout: 8-byte magic "TQMODEL1", header length H (64-bit little-endian), H bytes of UTF-8 JSON
// describing the networks, then the blob area; programs refer to blobs by offset and size within it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "format_error.h"
#include "network.h"

namespace tqrt {

// Every network of the block, in file order; throws FormatError naming the first problem found.
std::vector<std::shared_ptr<const Network>> read_tqmodel(const uint8_t* data, size_t size);

}  // namespace tqrt
