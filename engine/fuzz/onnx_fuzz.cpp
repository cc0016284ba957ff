// libFuzzer target for the ONNX reader: any bytes, as a file of the voice detector's could hold.
#include <cstddef>
#include <cstdint>
#include <span>

#include "onnx_reader.h"

namespace {

// Every value of every tensor is read, so a view past its bytes would be caught by the sanitizer.
float sum(const lumaro::whisper::OnnxGraph& g) {
    float s = 0.0f;
    for (const auto& [name, tensor] : g.tensors)
        for (float v : tensor.values) s += v;
    for (const auto& sub : g.subgraphs) s += sum(sub);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        volatile float s = sum(lumaro::whisper::read_onnx(std::as_bytes(std::span(data, size))));
        (void)s;
    } catch (const lumaro::whisper::OnnxError&) {
    }
    return 0;
}
