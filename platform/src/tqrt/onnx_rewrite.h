#pragma once
// Rewrites ONNX node forms that OpenCV 4.6's importer computes wrongly or cannot import into
// equivalent forms it computes correctly:
//  - Gemm: alpha and beta are ignored, transA, transB = 0 and a non-constant B are refused. Every Gemm
//    becomes Transpose / MatMul / Mul / Add nodes.
//  - Split with its sizes as a second input (opset 13): the sizes are ignored. Constant sizes become the
//    `split` attribute.

#include <vector>

namespace tqrt {

// The serialised model with those nodes rewritten; any other model, and bytes that are not a well-formed
// protobuf message, come back unchanged.
std::vector<char> rewrite_onnx_for_opencv(const std::vector<char>& model);

}  // namespace tqrt
