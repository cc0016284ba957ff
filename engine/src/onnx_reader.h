#pragma once
// A strict reader of the float tensors an ONNX file holds, for models whose network we compute
// ourselves. ONNX is protobuf: this reads the wire format directly (varints, fixed widths and
// length-delimited fields), every length checked against what is left, and keeps only what
// ModelProto.graph, its nodes' Constant values, its initializers and the graphs of its nodes'
// attributes (an If's branches) carry. Anything malformed is rejected with its byte offset.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumaro::whisper {

class OnnxError : public std::runtime_error {
    using runtime_error::runtime_error;
};

struct OnnxTensor {
    std::vector<int64_t> dims;
    std::vector<float> values;  // float32 tensors only; others are left out
};

// One graph's float tensors by name (a Constant node's tensor under its value's name, falling back
// to its output's), and the graphs nested in its nodes' attributes, depth first.
struct OnnxGraph {
    std::map<std::string, OnnxTensor> tensors;
    std::vector<OnnxGraph> subgraphs;
};

// Throws OnnxError.
OnnxGraph read_onnx(std::span<const std::byte> bytes);

}  // namespace lumaro::whisper
