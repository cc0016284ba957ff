#include "onnx_reader.h"

#include <bit>
#include <cstring>
#include <optional>
#include <string_view>

namespace lumaro::whisper {

namespace {

// Field numbers of onnx.proto (ModelProto, GraphProto, NodeProto, AttributeProto, TensorProto).
constexpr uint32_t kModelGraph = 7;
constexpr uint32_t kGraphNode = 1, kGraphInitializer = 5;
constexpr uint32_t kNodeOutput = 2, kNodeOpType = 4, kNodeAttribute = 5;
constexpr uint32_t kAttributeName = 1, kAttributeTensor = 5, kAttributeGraph = 6, kAttributeGraphs = 11;
constexpr uint32_t kTensorDims = 1, kTensorDataType = 2, kTensorFloatData = 4, kTensorName = 8, kTensorRawData = 9;
constexpr uint64_t kFloat = 1;
// A subgraph inside a subgraph inside ...: deeper than any exported model nests, and a bound on
// the recursion a crafted file could ask for.
constexpr int kMaxDepth = 16;

static_assert(std::endian::native == std::endian::little, "tensor bytes are read as little-endian floats");

enum class Wire : uint8_t { varint = 0, fixed64 = 1, bytes = 2, fixed32 = 5 };

struct Field {
    uint32_t number = 0;
    Wire wire = Wire::varint;
    uint64_t varint = 0;              // varint
    std::span<const std::byte> data;  // bytes, fixed64, fixed32
};

class WireReader {
public:
    WireReader(std::span<const std::byte> bytes, size_t base) : bytes_(bytes), base_(base) {}

    std::optional<Field> next() {
        if (pos_ == bytes_.size()) return std::nullopt;
        const size_t at = pos_;
        const uint64_t key = varint();
        Field f;
        if (key >> 3 == 0 || key >> 3 > UINT32_MAX) fail(at, "field number " + std::to_string(key >> 3));
        f.number = static_cast<uint32_t>(key >> 3);
        switch (key & 7) {
            case 0:
                f.wire = Wire::varint;
                f.varint = varint();
                break;
            case 1:
                f.wire = Wire::fixed64;
                f.data = take(8, at);
                break;
            case 2: {
                f.wire = Wire::bytes;
                const uint64_t n = varint();
                if (n > bytes_.size() - pos_) fail(at, "a length of " + std::to_string(n) + " past the end");
                f.data = take(static_cast<size_t>(n), at);
                break;
            }
            case 5:
                f.wire = Wire::fixed32;
                f.data = take(4, at);
                break;
            default: fail(at, "wire type " + std::to_string(key & 7));
        }
        return f;
    }

    uint64_t varint() {
        const size_t at = pos_;
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ == bytes_.size()) fail(at, "a varint cut off");
            const auto b = static_cast<uint8_t>(bytes_[pos_++]);
            value |= static_cast<uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return value;
        }
        fail(at, "a varint longer than 10 bytes");
    }

    size_t offset_of(std::span<const std::byte> inner) const {
        return base_ + static_cast<size_t>(inner.data() - bytes_.data());
    }
    bool done() const { return pos_ == bytes_.size(); }

    [[noreturn]] void fail(size_t at, const std::string& what) const {
        throw OnnxError("malformed ONNX at byte " + std::to_string(base_ + at) + ": " + what);
    }

private:
    std::span<const std::byte> take(size_t n, size_t at) {
        if (n > bytes_.size() - pos_) fail(at, "a field past the end");
        std::span<const std::byte> out = bytes_.subspan(pos_, n);
        pos_ += n;
        return out;
    }

    std::span<const std::byte> bytes_;
    size_t base_;
    size_t pos_ = 0;
};

WireReader inner(const WireReader& outer, const Field& f) { return WireReader(f.data, outer.offset_of(f.data)); }

std::string text_of(const Field& f) { return std::string(reinterpret_cast<const char*>(f.data.data()), f.data.size()); }

void need(const WireReader& r, const Field& f, Wire wire, std::string_view what) {
    if (f.wire != wire) r.fail(r.offset_of(f.data), std::string(what) + " has the wrong wire type");
}

// A float32 tensor, or nullopt for one of another type. Its element count must match its dims.
std::optional<std::pair<std::string, OnnxTensor>> read_tensor(WireReader r) {
    std::pair<std::string, OnnxTensor> out;
    uint64_t data_type = 0;
    std::span<const std::byte> raw, packed;
    bool has_raw = false;
    std::vector<float> unpacked;
    while (std::optional<Field> f = r.next()) {
        switch (f->number) {
            case kTensorDims:
                if (f->wire == Wire::varint) {
                    out.second.dims.push_back(static_cast<int64_t>(f->varint));
                } else {
                    need(r, *f, Wire::bytes, "dims");
                    WireReader d = inner(r, *f);
                    while (!d.done()) out.second.dims.push_back(static_cast<int64_t>(d.varint()));
                }
                break;
            case kTensorDataType: data_type = f->varint; break;
            case kTensorName:
                need(r, *f, Wire::bytes, "a tensor name");
                out.first = text_of(*f);
                break;
            case kTensorRawData:
                need(r, *f, Wire::bytes, "raw_data");
                raw = f->data;
                has_raw = true;
                break;
            case kTensorFloatData:
                if (f->wire == Wire::fixed32) {
                    float v;
                    std::memcpy(&v, f->data.data(), 4);
                    unpacked.push_back(v);
                } else {
                    need(r, *f, Wire::bytes, "float_data");
                    packed = f->data;
                }
                break;
            default: break;
        }
    }
    if (data_type != kFloat) return std::nullopt;
    uint64_t count = 1;
    for (int64_t d : out.second.dims) {
        if (d < 0 || (d > 0 && count > (uint64_t{1} << 40) / static_cast<uint64_t>(d)))
            throw OnnxError("tensor \"" + out.first + "\" has an impossible shape");
        count *= static_cast<uint64_t>(d);
    }
    const std::span<const std::byte> bytes = has_raw ? raw : packed;
    if (!bytes.empty() || has_raw) {
        if (bytes.size() != count * 4)
            throw OnnxError("tensor \"" + out.first + "\" holds " + std::to_string(bytes.size()) +
                            " bytes; its shape needs " + std::to_string(count * 4));
        out.second.values.resize(count);
        // An empty tensor has no storage to copy to (memcpy must not see its null pointer).
        if (count > 0) std::memcpy(out.second.values.data(), bytes.data(), bytes.size());
    } else {
        if (unpacked.size() != count)
            throw OnnxError("tensor \"" + out.first + "\" holds " + std::to_string(unpacked.size()) +
                            " values; its shape needs " + std::to_string(count));
        out.second.values = std::move(unpacked);
    }
    return out;
}

OnnxGraph read_graph(WireReader r, int depth);

void read_node(WireReader r, OnnxGraph& graph, int depth) {
    std::string op, first_output;
    std::vector<std::pair<std::string, OnnxTensor>> values;
    while (std::optional<Field> f = r.next()) {
        if (f->number == kNodeOpType) {
            need(r, *f, Wire::bytes, "op_type");
            op = text_of(*f);
        } else if (f->number == kNodeOutput && first_output.empty()) {
            need(r, *f, Wire::bytes, "an output");
            first_output = text_of(*f);
        } else if (f->number == kNodeAttribute) {
            need(r, *f, Wire::bytes, "an attribute");
            WireReader a = inner(r, *f);
            std::string name;
            while (std::optional<Field> af = a.next()) {
                if (af->number == kAttributeName && af->wire == Wire::bytes) {
                    name = text_of(*af);
                } else if (af->number == kAttributeTensor) {
                    need(a, *af, Wire::bytes, "a tensor attribute");
                    if (auto t = read_tensor(inner(a, *af)); t && name != "sparse_value")
                        values.push_back(std::move(*t));
                } else if (af->number == kAttributeGraph || af->number == kAttributeGraphs) {
                    need(a, *af, Wire::bytes, "a graph attribute");
                    if (depth >= kMaxDepth) a.fail(a.offset_of(af->data), "graphs nested too deep");
                    graph.subgraphs.push_back(read_graph(inner(a, *af), depth + 1));
                }
            }
        }
    }
    if (op != "Constant") return;
    for (auto& [name, tensor] : values) graph.tensors[name.empty() ? first_output : name] = std::move(tensor);
}

OnnxGraph read_graph(WireReader r, int depth) {
    OnnxGraph graph;
    while (std::optional<Field> f = r.next()) {
        if (f->number == kGraphNode) {
            need(r, *f, Wire::bytes, "a node");
            read_node(inner(r, *f), graph, depth);
        } else if (f->number == kGraphInitializer) {
            need(r, *f, Wire::bytes, "an initializer");
            if (auto t = read_tensor(inner(r, *f))) graph.tensors[t->first] = std::move(t->second);
        }
    }
    return graph;
}

}  // namespace

OnnxGraph read_onnx(std::span<const std::byte> bytes) {
    WireReader r(bytes, 0);
    std::optional<OnnxGraph> graph;
    while (std::optional<Field> f = r.next()) {
        if (f->number != kModelGraph) continue;
        need(r, *f, Wire::bytes, "the graph");
        graph = read_graph(inner(r, *f), 0);
    }
    if (!graph) throw OnnxError("no graph in the ONNX file");
    return std::move(*graph);
}

}  // namespace lumaro::whisper
