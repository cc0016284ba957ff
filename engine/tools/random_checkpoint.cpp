#include "random_checkpoint.h"

#include <zlib.h>

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fp16.h"

namespace lumaro::whisper::tool {

namespace {

struct TensorSpec {
  std::string name;
  std::vector<int64_t> shape;
  enum class Fill { weight, bias, ones, sinusoids, embedding } fill;
  int64_t fan_in = 1;
};

std::vector<TensorSpec> tensor_specs(const ModelDims& d) {
  using F = TensorSpec::Fill;
  std::vector<TensorSpec> t;
  const int64_t na = d.n_audio_state, nt = d.n_text_state;
  const auto block = [&](const std::string& p, int64_t n, bool cross) {
    const auto attn = [&](const std::string& a) {
      t.push_back({a + ".query.weight", {n, n}, F::weight, n});
      t.push_back({a + ".query.bias", {n}, F::bias});
      t.push_back({a + ".key.weight", {n, n}, F::weight, n});
      t.push_back({a + ".value.weight", {n, n}, F::weight, n});
      t.push_back({a + ".value.bias", {n}, F::bias});
      t.push_back({a + ".out.weight", {n, n}, F::weight, n});
      t.push_back({a + ".out.bias", {n}, F::bias});
    };
    attn(p + ".attn");
    t.push_back({p + ".attn_ln.weight", {n}, F::ones});
    t.push_back({p + ".attn_ln.bias", {n}, F::bias});
    if (cross) {
      attn(p + ".cross_attn");
      t.push_back({p + ".cross_attn_ln.weight", {n}, F::ones});
      t.push_back({p + ".cross_attn_ln.bias", {n}, F::bias});
    }
    t.push_back({p + ".mlp.0.weight", {4 * n, n}, F::weight, n});
    t.push_back({p + ".mlp.0.bias", {4 * n}, F::bias});
    t.push_back({p + ".mlp.2.weight", {n, 4 * n}, F::weight, 4 * n});
    t.push_back({p + ".mlp.2.bias", {n}, F::bias});
    t.push_back({p + ".mlp_ln.weight", {n}, F::ones});
    t.push_back({p + ".mlp_ln.bias", {n}, F::bias});
  };
  t.push_back({"encoder.positional_embedding", {d.n_audio_ctx, na}, F::sinusoids});
  t.push_back({"encoder.conv1.weight", {na, d.n_mels, 3}, F::weight, d.n_mels * 3});
  t.push_back({"encoder.conv1.bias", {na}, F::bias});
  t.push_back({"encoder.conv2.weight", {na, na, 3}, F::weight, na * 3});
  t.push_back({"encoder.conv2.bias", {na}, F::bias});
  for (int i = 0; i < d.n_audio_layer; ++i) block("encoder.blocks." + std::to_string(i), na, false);
  t.push_back({"encoder.ln_post.weight", {na}, F::ones});
  t.push_back({"encoder.ln_post.bias", {na}, F::bias});
  t.push_back({"decoder.positional_embedding", {d.n_text_ctx, nt}, F::embedding});
  t.push_back({"decoder.token_embedding.weight", {d.n_vocab, nt}, F::embedding});
  for (int i = 0; i < d.n_text_layer; ++i) block("decoder.blocks." + std::to_string(i), nt, true);
  t.push_back({"decoder.ln.weight", {nt}, F::ones});
  t.push_back({"decoder.ln.bias", {nt}, F::bias});
  return t;
}

// xorshift64*: fast, and the bench only needs reproducible noise.
struct Rng {
  uint64_t s;
  float uniform() {  // [-1, 1)
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return static_cast<float>(static_cast<int64_t>(s * 2685821657736338717ULL) >> 11) * (1.0f / 4503599627370496.0f);
  }
};

std::string storage(const TensorSpec& t, Rng& rng) {
  int64_t numel = 1;
  for (int64_t s : t.shape) numel *= s;
  std::string bytes(static_cast<size_t>(numel) * 2, '\0');
  auto* out = reinterpret_cast<uint16_t*>(bytes.data());
  using F = TensorSpec::Fill;
  // Uniform noise with the variance of N(0, 1 / fan_in): sqrt(3) / sqrt(fan_in) half-width.
  const float weight_scale = std::sqrt(3.0f / static_cast<float>(t.fan_in));
  for (int64_t i = 0; i < numel; ++i) {
    float v = 0.0f;
    switch (t.fill) {
      case F::weight: v = rng.uniform() * weight_scale; break;
      case F::bias: v = rng.uniform() * 0.01f; break;
      case F::ones: v = 1.0f; break;
      case F::embedding: v = rng.uniform() * 0.1f; break;
      case F::sinusoids: {
        const int64_t channels = t.shape[1], half = channels / 2, pos = i / channels, c = i % channels;
        const double inc = std::log(10000.0) / static_cast<double>(half - 1);
        const double scaled = static_cast<double>(pos) * std::exp(-inc * static_cast<double>(c % half));
        v = static_cast<float>(c < half ? std::sin(scaled) : std::cos(scaled));
        break;
      }
    }
    out[i] = fp32_to_fp16(v);
  }
  return bytes;
}

class Pickle {
 public:
  void op(char c) { out_ += c; }
  void str(const std::string& s) {
    out_ += 'X';
    le(s.size(), 4);
    out_ += s;
  }
  void integer(int64_t v) {
    if (v >= 0 && v < 256) {
      out_ += 'K';
      le(static_cast<uint64_t>(v), 1);
    } else if (v >= 0 && v < 65536) {
      out_ += 'M';
      le(static_cast<uint64_t>(v), 2);
    } else {
      out_ += 'J';
      le(static_cast<uint64_t>(v), 4);
    }
  }
  void global(const std::string& module, const std::string& name) { out_ += 'c' + module + '\n' + name + '\n'; }
  void ints(const std::vector<int64_t>& v) {
    out_ += '(';
    for (int64_t x : v) integer(x);
    out_ += 't';
  }
  const std::string& bytes() const { return out_; }

 private:
  void le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  std::string out_;
};

std::string pickle(const ModelDims& d, const std::vector<TensorSpec>& specs) {
  Pickle p;
  p.op('\x80');
  p.op('\x02');
  p.op('}');
  p.op('(');
  p.str("dims");
  p.op('}');
  p.op('(');
  for (const auto& [k, v] : {std::pair{"n_mels", d.n_mels}, {"n_vocab", d.n_vocab}, {"n_audio_ctx", d.n_audio_ctx},
                             {"n_audio_state", d.n_audio_state}, {"n_audio_head", d.n_audio_head},
                             {"n_audio_layer", d.n_audio_layer}, {"n_text_ctx", d.n_text_ctx},
                             {"n_text_state", d.n_text_state}, {"n_text_head", d.n_text_head},
                             {"n_text_layer", d.n_text_layer}}) {
    p.str(k);
    p.integer(v);
  }
  p.op('u');
  p.str("model_state_dict");
  p.global("collections", "OrderedDict");
  p.op(')');
  p.op('R');
  p.op('(');
  for (size_t i = 0; i < specs.size(); ++i) {
    const TensorSpec& t = specs[i];
    int64_t numel = 1;
    for (int64_t s : t.shape) numel *= s;
    std::vector<int64_t> stride(t.shape.size());
    int64_t s = 1;
    for (size_t k = t.shape.size(); k-- > 0;) {
      stride[k] = s;
      s *= t.shape[k];
    }
    p.str(t.name);
    p.global("torch._utils", "_rebuild_tensor_v2");
    p.op('(');
    p.op('(');
    p.str("storage");
    p.global("torch", "HalfStorage");
    p.str(std::to_string(i));
    p.str("cpu");
    p.integer(numel);
    p.op('t');
    p.op('Q');
    p.integer(0);
    p.ints(t.shape);
    p.ints(stride);
    p.op('\x89');  // requires_grad False
    p.global("collections", "OrderedDict");
    p.op(')');
    p.op('R');
    p.op('t');
    p.op('R');
  }
  p.op('u');
  p.op('u');
  p.op('.');
  return p.bytes();
}

class ZipWriter {
 public:
  explicit ZipWriter(const std::filesystem::path& path) : out_(path, std::ios::binary | std::ios::trunc) {
    if (!out_) throw std::runtime_error("cannot write " + path.string());
  }

  // Stored entries with their data on 64-byte boundaries, as torch.save writes them.
  void add(const std::string& name, const std::string& data) {
    if (offset_ + data.size() > 0xFFFFFFF0ULL) throw std::runtime_error("checkpoint too large for this writer (no zip64)");
    const uint32_t crc = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    size_t extra = (64 - (offset_ + 30 + name.size()) % 64) % 64;
    if (extra != 0 && extra < 4) extra += 64;
    std::string h;
    le(h, 0x04034b50, 4); le(h, 20, 2); le(h, 0, 2); le(h, 0, 2); le(h, 0, 4);
    le(h, crc, 4); le(h, data.size(), 4); le(h, data.size(), 4); le(h, name.size(), 2); le(h, extra, 2);
    h += name;
    if (extra != 0) {
      le(h, 0x4246, 2);
      le(h, extra - 4, 2);
      h.append(extra - 4, 'Z');
    }
    le(dir_, 0x02014b50, 4); le(dir_, 20, 2); le(dir_, 20, 2); le(dir_, 0, 2); le(dir_, 0, 2); le(dir_, 0, 4);
    le(dir_, crc, 4); le(dir_, data.size(), 4); le(dir_, data.size(), 4); le(dir_, name.size(), 2);
    le(dir_, 0, 2); le(dir_, 0, 2); le(dir_, 0, 2); le(dir_, 0, 2); le(dir_, 0, 4); le(dir_, offset_, 4);
    dir_ += name;
    out_.write(h.data(), static_cast<std::streamsize>(h.size()));
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    offset_ += h.size() + data.size();
    ++count_;
  }

  void finish() {
    std::string end;
    le(end, 0x06054b50, 4); le(end, 0, 2); le(end, 0, 2); le(end, count_, 2); le(end, count_, 2);
    le(end, dir_.size(), 4); le(end, offset_, 4); le(end, 0, 2);
    out_.write(dir_.data(), static_cast<std::streamsize>(dir_.size()));
    out_.write(end.data(), static_cast<std::streamsize>(end.size()));
    out_.flush();
    if (!out_) throw std::runtime_error("writing the checkpoint failed");
  }

 private:
  static void le(std::string& s, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  std::ofstream out_;
  std::string dir_;
  uint64_t offset_ = 0;
  uint64_t count_ = 0;
};

}  // namespace

void write_random_checkpoint(const std::filesystem::path& path, const ModelDims& dims, uint64_t seed) {
  const std::vector<TensorSpec> specs = tensor_specs(dims);
  const std::filesystem::path partial = path.string() + ".partial";
  {
    ZipWriter zip(partial);
    const std::string stem = path.stem().string();
    zip.add(stem + "/data.pkl", pickle(dims, specs));
    Rng rng{seed | 1};
    for (size_t i = 0; i < specs.size(); ++i) zip.add(stem + "/data/" + std::to_string(i), storage(specs[i], rng));
    zip.add(stem + "/version", "3\n");
    zip.finish();
  }
  std::filesystem::rename(partial, path);
}

}  // namespace lumaro::whisper::tool
