#include "checkpoint_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fp16.h"

namespace lumaro::whisper::test {

namespace {

void put_le(std::string& s, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

PickleWriter& PickleWriter::raw(const std::string& bytes) {
    out_ += bytes;
    return *this;
}
PickleWriter& PickleWriter::op(char code) {
    out_ += code;
    return *this;
}
PickleWriter& PickleWriter::proto() {
    out_ += "\x80\x02";
    return *this;
}
PickleWriter& PickleWriter::str(const std::string& s) {
    out_ += 'X';
    le(s.size(), 4);
    out_ += s;
    return *this;
}
PickleWriter& PickleWriter::integer(int64_t v) {
    if (v >= 0 && v < 256) {
        out_ += 'K';
        le(static_cast<uint64_t>(v), 1);
    } else if (v >= 0 && v < 65536) {
        out_ += 'M';
        le(static_cast<uint64_t>(v), 2);
    } else if (v >= INT32_MIN && v <= INT32_MAX) {
        out_ += 'J';
        le(static_cast<uint64_t>(v), 4);
    } else {
        out_ += '\x8a';
        out_ += '\x08';
        le(static_cast<uint64_t>(v), 8);
    }
    return *this;
}
PickleWriter& PickleWriter::global(const std::string& module, const std::string& name) {
    out_ += 'c' + module + '\n' + name + '\n';
    return *this;
}
PickleWriter& PickleWriter::int_tuple(const std::vector<int64_t>& values) {
    out_ += '(';
    for (const int64_t v : values) integer(v);
    out_ += 't';
    return *this;
}
void PickleWriter::le(uint64_t v, int n) { put_le(out_, v, n); }

int64_t TestTensor::numel() const {
    int64_t n = 1;
    for (const int64_t d : shape) n *= d;
    return n;
}

std::vector<std::pair<std::string, int64_t>> dims_entries(const ModelDims& d) {
    return {{"n_mels", d.n_mels},
            {"n_vocab", d.n_vocab},
            {"n_audio_ctx", d.n_audio_ctx},
            {"n_audio_state", d.n_audio_state},
            {"n_audio_head", d.n_audio_head},
            {"n_audio_layer", d.n_audio_layer},
            {"n_text_ctx", d.n_text_ctx},
            {"n_text_state", d.n_text_state},
            {"n_text_head", d.n_text_head},
            {"n_text_layer", d.n_text_layer}};
}

std::vector<TestTensor> whisper_tensors(const ModelDims& d) {
    using R = TensorRole;
    std::vector<TestTensor> t;
    const auto add = [&](std::string name, std::vector<int64_t> shape, R role, int64_t fan_in = 1) {
        TestTensor tensor;
        tensor.name = std::move(name);
        tensor.shape = std::move(shape);
        tensor.role = role;
        tensor.fan_in = fan_in;
        t.push_back(std::move(tensor));
    };
    const int64_t na = d.n_audio_state, nt = d.n_text_state;
    const auto block = [&](const std::string& p, int64_t n, bool cross) {
        const auto attention = [&](const std::string& a) {
            add(a + ".query.weight", {n, n}, R::weight, n);
            add(a + ".query.bias", {n}, R::bias);
            add(a + ".key.weight", {n, n}, R::weight, n);
            add(a + ".value.weight", {n, n}, R::weight, n);
            add(a + ".value.bias", {n}, R::bias);
            add(a + ".out.weight", {n, n}, R::weight, n);
            add(a + ".out.bias", {n}, R::bias);
            add(a + "_ln.weight", {n}, R::norm_weight);
            add(a + "_ln.bias", {n}, R::bias);
        };
        attention(p + ".attn");
        if (cross) attention(p + ".cross_attn");
        add(p + ".mlp.0.weight", {4 * n, n}, R::weight, n);
        add(p + ".mlp.0.bias", {4 * n}, R::bias);
        add(p + ".mlp.2.weight", {n, 4 * n}, R::weight, 4 * n);
        add(p + ".mlp.2.bias", {n}, R::bias);
        add(p + ".mlp_ln.weight", {n}, R::norm_weight);
        add(p + ".mlp_ln.bias", {n}, R::bias);
    };
    add("encoder.positional_embedding", {d.n_audio_ctx, na}, R::audio_positions);
    add("encoder.conv1.weight", {na, d.n_mels, 3}, R::weight, int64_t{d.n_mels} * 3);
    add("encoder.conv1.bias", {na}, R::bias);
    add("encoder.conv2.weight", {na, na, 3}, R::weight, na * 3);
    add("encoder.conv2.bias", {na}, R::bias);
    for (int i = 0; i < d.n_audio_layer; ++i) block("encoder.blocks." + std::to_string(i), na, false);
    add("encoder.ln_post.weight", {na}, R::norm_weight);
    add("encoder.ln_post.bias", {na}, R::bias);
    add("decoder.positional_embedding", {d.n_text_ctx, nt}, R::embedding);
    add("decoder.token_embedding.weight", {d.n_vocab, nt}, R::embedding);
    for (int i = 0; i < d.n_text_layer; ++i) block("decoder.blocks." + std::to_string(i), nt, true);
    add("decoder.ln.weight", {nt}, R::norm_weight);
    add("decoder.ln.bias", {nt}, R::bias);
    return t;
}

std::string checkpoint_pickle(const TestCheckpoint& spec) {
    PickleWriter p;
    p.proto().op('}').op('(');
    if (!spec.dims.empty()) {
        p.str("dims");
        if (spec.dims_as_ordered_dict)
            p.global("collections", "OrderedDict").op(')').op('R');
        else
            p.op('}');
        p.op('(');
        for (const auto& [key, value] : spec.dims) p.str(key).integer(value);
        p.op('u');
    }
    // The OrderedDict class is memoised once (BINPUT 1) and fetched again (BINGET 1) for each tensor's
    // backward hooks, as torch.save does.
    p.str("model_state_dict")
        .global("collections", "OrderedDict")
        .op('q')
        .raw(std::string(1, '\x01'))
        .op(')')
        .op('R')
        .op('(');
    for (size_t i = 0; i < spec.tensors.size(); ++i) {
        const TestTensor& t = spec.tensors[i];
        std::vector<int64_t> stride = t.stride;
        if (stride.empty()) {
            stride.resize(t.shape.size());
            int64_t s = 1;
            for (size_t d = t.shape.size(); d-- > 0;) {
                stride[d] = s;
                s *= t.shape[d];
            }
        }
        p.str(t.name).global("torch._utils", "_rebuild_tensor_v2").op('(');
        p.op('(')
            .str("storage")
            .global("torch", t.half ? "HalfStorage" : "FloatStorage")
            .str(std::to_string(i))
            .str("cpu")
            .integer(t.storage_numel >= 0 ? t.storage_numel : t.storage_offset + t.numel())
            .op('t')
            .op('Q');
        p.integer(t.storage_offset)
            .int_tuple(t.shape)
            .int_tuple(stride)
            .op('\x89')
            .op('h')
            .raw(std::string(1, '\x01'))
            .op(')')
            .op('R')
            .op('t')
            .op('R');
    }
    p.op('u');
    if (spec.state_dict_metadata) {
        p.op('}').str("_metadata").global("collections", "OrderedDict").op(')').op('R').op('(');
        p.str("").op('}').str("version").integer(1).op('s');
        p.str("encoder").op('}').str("version").integer(1).op('s');
        p.op('u').op('s').op('b');
    }
    p.op('u').op('.');
    return p.bytes();
}

std::string tensor_storage_bytes(const TestTensor& t) {
    const int64_t total = t.storage_numel >= 0 ? t.storage_numel : t.storage_offset + t.numel();
    std::string bytes;
    bytes.reserve(static_cast<size_t>(total) * (t.half ? 2 : 4));
    for (int64_t k = 0; k < total; ++k) {
        const int64_t i = k - t.storage_offset;
        const float v = i >= 0 && i < static_cast<int64_t>(t.values.size()) ? t.values[static_cast<size_t>(i)] : 0.0f;
        if (t.half) {
            const uint16_t h = fp32_to_fp16(v);
            bytes.append(reinterpret_cast<const char*>(&h), 2);
        } else {
            bytes.append(reinterpret_cast<const char*>(&v), 4);
        }
    }
    bytes.resize(bytes.size() -
                 static_cast<size_t>(std::min<int64_t>(t.bytes_missing, static_cast<int64_t>(bytes.size()))));
    return bytes;
}

StoredZipWriter::StoredZipWriter(std::ostream& out, bool align, bool zip64) : out_(out), align_(align), zip64_(zip64) {}

void StoredZipWriter::add(const std::string& name, std::string_view data) {
    if (!zip64_ && offset_ + data.size() > 0xFFFFFFF0ULL)
        throw std::runtime_error("checkpoint too large for this writer (no zip64)");
    const uint32_t crc =
        static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    size_t extra = 0;
    if (align_) {
        const size_t unpadded = offset_ + 30 + name.size();
        extra = (64 - unpadded % 64) % 64;
        if (extra != 0 && extra < 4) extra += 64;
    }
    std::string header;
    put_le(header, 0x04034b50, 4);
    put_le(header, 20, 2);
    put_le(header, 0, 2);
    put_le(header, 0, 2);
    put_le(header, 0, 4);
    put_le(header, crc, 4);
    put_le(header, data.size(), 4);
    put_le(header, data.size(), 4);
    put_le(header, name.size(), 2);
    put_le(header, extra, 2);
    header += name;
    if (extra != 0) {
        put_le(header, 0x4246, 2);
        put_le(header, extra - 4, 2);
        header.append(extra - 4, 'Z');
    }
    const uint64_t saturated = 0xFFFFFFFF;
    std::string& d = directory_;
    put_le(d, 0x02014b50, 4);
    put_le(d, 45, 2);
    put_le(d, 45, 2);
    put_le(d, 0, 2);
    put_le(d, 0, 2);
    put_le(d, 0, 4);
    put_le(d, crc, 4);
    put_le(d, zip64_ ? saturated : data.size(), 4);
    put_le(d, zip64_ ? saturated : data.size(), 4);
    put_le(d, name.size(), 2);
    put_le(d, zip64_ ? 28 : 0, 2);
    put_le(d, 0, 2);
    put_le(d, 0, 2);
    put_le(d, 0, 2);
    put_le(d, 0, 4);
    put_le(d, zip64_ ? saturated : offset_, 4);
    d += name;
    if (zip64_) {
        put_le(d, 0x0001, 2);
        put_le(d, 24, 2);
        put_le(d, data.size(), 8);
        put_le(d, data.size(), 8);
        put_le(d, offset_, 8);
    }
    out_.write(header.data(), static_cast<std::streamsize>(header.size()));
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    offset_ += header.size() + data.size();
    ++count_;
}

void StoredZipWriter::finish() {
    const uint64_t directory_offset = offset_;
    std::string end = directory_;
    if (zip64_) {
        const uint64_t record_offset = directory_offset + directory_.size();
        put_le(end, 0x06064b50, 4);
        put_le(end, 44, 8);
        put_le(end, 45, 2);
        put_le(end, 45, 2);
        put_le(end, 0, 4);
        put_le(end, 0, 4);
        put_le(end, count_, 8);
        put_le(end, count_, 8);
        put_le(end, directory_.size(), 8);
        put_le(end, directory_offset, 8);
        put_le(end, 0x07064b50, 4);
        put_le(end, 0, 4);
        put_le(end, record_offset, 8);
        put_le(end, 1, 4);
        put_le(end, 0x06054b50, 4);
        put_le(end, 0, 2);
        put_le(end, 0, 2);
        put_le(end, 0xFFFF, 2);
        put_le(end, 0xFFFF, 2);
        put_le(end, 0xFFFFFFFF, 4);
        put_le(end, 0xFFFFFFFF, 4);
        put_le(end, 0, 2);
    } else {
        put_le(end, 0x06054b50, 4);
        put_le(end, 0, 2);
        put_le(end, 0, 2);
        put_le(end, count_, 2);
        put_le(end, count_, 2);
        put_le(end, directory_.size(), 4);
        put_le(end, directory_offset, 4);
        put_le(end, 0, 2);
    }
    out_.write(end.data(), static_cast<std::streamsize>(end.size()));
    out_.flush();
}

std::string zip_stored(const std::vector<std::pair<std::string, std::string>>& entries, bool align, bool zip64) {
    std::ostringstream out;
    StoredZipWriter zip(out, align, zip64);
    for (const auto& [name, data] : entries) zip.add(name, data);
    zip.finish();
    return std::move(out).str();
}

std::string checkpoint_file(const TestCheckpoint& spec, bool align, bool zip64) {
    std::vector<std::pair<std::string, std::string>> entries;
    entries.emplace_back(spec.stem + "/data.pkl", checkpoint_pickle(spec));
    for (size_t i = 0; i < spec.tensors.size(); ++i) {
        entries.emplace_back(spec.stem + "/data/" + std::to_string(i), tensor_storage_bytes(spec.tensors[i]));
    }
    entries.emplace_back(spec.stem + "/version", "3\n");
    return zip_stored(entries, align, zip64);
}

void write_checkpoint(const std::filesystem::path& path, const TestCheckpoint& spec,
                      const std::function<void(TestTensor&)>& fill) {
    const std::filesystem::path partial = path.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write " + partial.string());
        StoredZipWriter zip(out);
        zip.add(spec.stem + "/data.pkl", checkpoint_pickle(spec));
        for (size_t i = 0; i < spec.tensors.size(); ++i) {
            TestTensor tensor = spec.tensors[i];
            fill(tensor);
            zip.add(spec.stem + "/data/" + std::to_string(i), tensor_storage_bytes(tensor));
        }
        zip.add(spec.stem + "/version", "3\n");
        zip.finish();
        if (!out) throw std::runtime_error("writing the checkpoint failed");
    }
    std::filesystem::rename(partial, path);
}

std::vector<std::byte> as_bytes(const std::string& s) {
    std::vector<std::byte> bytes(s.size());
    if (!s.empty()) std::memcpy(bytes.data(), s.data(), s.size());
    return bytes;
}

}  // namespace lumaro::whisper::test
