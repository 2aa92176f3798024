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

struct Tqmodel {
    std::vector<std::shared_ptr<const Network>> networks;  // in file order
    size_t compiled_models = 0;  // OpenVINO models compiled for them, each shared by all its users
    size_t compiled_streams = 0;  // streams of those models as OpenVINO made them
};

// Every network of the block; throws FormatError naming the first problem found and where it lies (network,
// stage, tensor). Every entry of the header is checked before any graph is compiled.
Tqmodel read_tqmodel(const uint8_t* data, size_t size);

}  // namespace tqrt
