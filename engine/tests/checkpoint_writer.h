/*
 * Turns a TestCheckpoint spec into the bytes of an archive, entirely in memory. The pickle writer
 * emits opcodes one by one, checkpoint_pickle() uses it to describe dims and tensors,
 * tensor_storage_bytes() produces the raw data, and checkpoint_file() hands both to zip_stored().
 * A tensor's index in the spec ties the parts together, as it is both the storage key in the
 * pickle and the name of the zip entry. No step checks the spec for consistency, which is what
 * lets tests describe broken files.
 */
#pragma once
// Writes small torch.save-shaped checkpoints for tests: a stored zip holding a protocol-2 pickle and
// raw storages. Malformed variants come from editing the spec or the bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "fp16.h"

namespace lumaro::whisper::test {

// Emits pickle opcodes the way torch.save does.
class PickleWriter {
 public:
  PickleWriter& raw(const std::string& bytes) { out_ += bytes; return *this; }
  PickleWriter& op(char code) { out_ += code; return *this; }
  PickleWriter& proto() { out_ += "\x80\x02"; return *this; }
  // The length is a 4-byte count of bytes, written before the text.
  PickleWriter& str(const std::string& s) {
    out_ += 'X';
    le(s.size(), 4);
    out_ += s;
    return *this;
  }
  // Picks the shortest of the forms offered: 80 takes one byte after 'K', 1500 takes two after 'M'
  // (DC 05), and -80 takes the signed 4-byte 'J'. Anything wider is a long with an explicit length
  // of 8 bytes.
  PickleWriter& integer(int64_t v) {
    if (v >= 0 && v < 256) { out_ += 'K'; le(static_cast<uint64_t>(v), 1); }
    else if (v >= 0 && v < 65536) { out_ += 'M'; le(static_cast<uint64_t>(v), 2); }
    else if (v >= INT32_MIN && v <= INT32_MAX) { out_ += 'J'; le(static_cast<uint64_t>(v), 4); }
    else { out_ += '\x8a'; out_ += '\x08'; le(static_cast<uint64_t>(v), 8); }
    return *this;
  }
  PickleWriter& global(const std::string& module, const std::string& name) {
    out_ += 'c' + module + '\n' + name + '\n';
    return *this;
  }
  // The mark tells 't' where the tuple begins, so any number of values works, and an empty list
  // gives an empty tuple.
  PickleWriter& int_tuple(const std::vector<int64_t>& values) {
    out_ += '(';
    for (const int64_t v : values) integer(v);
    out_ += 't';
    return *this;
  }
  const std::string& bytes() const { return out_; }

 private:
  // Lowest byte first, n bytes in all; higher bits are dropped. Negative values arrive converted
  // to unsigned and so come out in two's complement.
  void le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  std::string out_;
};

struct TestTensor {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> values;         // row-major, numel(shape) of them
  // Selects both the element size, 2 or 4 bytes, and the torch storage class named in the pickle.
  bool half = true;
  std::vector<int64_t> stride;       // empty: contiguous
  int64_t storage_offset = 0;
  int64_t storage_numel = -1;        // -1: offset + numel
  int64_t bytes_missing = 0;         // drops this many bytes from the end of the storage entry
};

struct TestCheckpoint {
  std::vector<std::pair<std::string, int64_t>> dims;
  std::vector<TestTensor> tensors;
  // The folder that all entries of the archive sit under.
  std::string stem = "archive";
  bool dims_as_ordered_dict = false;
  // torch's state_dict() carries a _metadata attribute, which pickles as BUILD after the items.
  bool state_dict_metadata = false;
};

inline std::string checkpoint_pickle(const TestCheckpoint& spec) {
  PickleWriter p;
  // The mark opened here stays open across dims and the state dict; the 'u' before the final STOP
  // closes it and stores both in the outer dict.
  p.proto().op('}').op('(');
  if (!spec.dims.empty()) {
    p.str("dims");
    if (spec.dims_as_ordered_dict) p.global("collections", "OrderedDict").op(')').op('R');
    else p.op('}');
    p.op('(');
    for (const auto& [key, value] : spec.dims) p.str(key).integer(value);
    p.op('u');
  }
  // 'q' with key 1 memoises the OrderedDict class. Each tensor fetches it again with 'h' and the
  // same key, so changing the key here means changing it there too.
  p.str("model_state_dict").global("collections", "OrderedDict").op('q').raw(std::string(1, '\x01')).op(')').op('R').op('(');
  for (size_t i = 0; i < spec.tensors.size(); ++i) {
    const TestTensor& t = spec.tensors[i];
    int64_t numel = 1;
    for (const int64_t d : t.shape) numel *= d;
    std::vector<int64_t> stride = t.stride;
    // Works out the row-major stride from the last dimension backwards: shape [2, 3] gives [3, 1].
    if (stride.empty()) {
      stride.resize(t.shape.size());
      int64_t s = 1;
      for (size_t d = t.shape.size(); d-- > 0;) { stride[d] = s; s *= t.shape[d]; }
    }
    p.str(t.name).global("torch._utils", "_rebuild_tensor_v2").op('(');
    // The tuple of kind, storage class, key, device and element count becomes a persistent id
    // through 'Q'. The key is the tensor's index, which checkpoint_file() also uses as the entry
    // name.
    p.op('(').str("storage").global("torch", t.half ? "HalfStorage" : "FloatStorage").str(std::to_string(i)).str("cpu")
        .integer(t.storage_numel >= 0 ? t.storage_numel : t.storage_offset + numel).op('t').op('Q');
    // The remaining arguments are offset, shape, stride, false for requires_grad and an empty
    // OrderedDict for the hooks; the last 'R' calls the rebuild function on all six.
    p.integer(t.storage_offset).int_tuple(t.shape).int_tuple(stride).op('\x89').op('h').raw(std::string(1, '\x01'))
        .op(')').op('R').op('t').op('R');
  }
  p.op('u');
  if (spec.state_dict_metadata) {
    // Builds the state {"_metadata": ...} above the finished state dict; 'b' then applies it,
    // leaving the state dict on the stack for the outer 'u'.
    p.op('}').str("_metadata").global("collections", "OrderedDict").op(')').op('R').op('(');
    p.str("").op('}').str("version").integer(1).op('s');
    p.str("encoder").op('}').str("version").integer(1).op('s');
    p.op('u').op('s').op('b');
  }
  p.op('u').op('.');
  return p.bytes();
}

inline std::string tensor_storage_bytes(const TestTensor& t) {
  int64_t numel = 1;
  for (const int64_t d : t.shape) numel *= d;
  const int64_t total = t.storage_numel >= 0 ? t.storage_numel : t.storage_offset + numel;
  std::string bytes;
  for (int64_t k = 0; k < total; ++k) {
    // Positions before the offset or past the given values become zero, so a tensor without values
    // still gets a storage of full size.
    const int64_t i = k - t.storage_offset;
    const float v = i >= 0 && i < static_cast<int64_t>(t.values.size()) ? t.values[static_cast<size_t>(i)] : 0.0f;
    if (t.half) {
      const uint16_t h = fp32_to_fp16(v);
      bytes.append(reinterpret_cast<const char*>(&h), 2);
    } else {
      bytes.append(reinterpret_cast<const char*>(&v), 4);
    }
  }
  // The cut is limited to the bytes present, so the size cannot wrap below zero.
  bytes.resize(bytes.size() - static_cast<size_t>(std::min<int64_t>(t.bytes_missing, static_cast<int64_t>(bytes.size()))));
  return bytes;
}

// A stored (uncompressed) zip. With align, entry data starts on 64-byte boundaries as torch writes it;
// without, offsets fall where they fall (odd ones included).
// With zip64, sizes and offsets live in zip64 extra fields and a zip64 end record, as writers do
// for archives past 4 GiB.
inline std::string zip_stored(const std::vector<std::pair<std::string, std::string>>& entries, bool align = true,
                              bool zip64 = false) {
  std::string out, directory;
  auto le = [](std::string& s, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  for (const auto& [name, data] : entries) {
    // Taken before the header is written, since the directory must point at the local header and
    // not at the data.
    const uint64_t offset = out.size();
    const uint32_t crc = static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    size_t extra = 0;
    if (align) {
      // The data follows 30 fixed header bytes and the name. For "archive/data.pkl" at offset 0
      // that is 46, so 18 bytes of extra field bring the data to 64.
      const size_t unpadded = offset + 30 + name.size();
      extra = (64 - unpadded % 64) % 64;
      // An extra field needs 4 bytes for its own id and length. A gap of 1 to 3 cannot hold them,
      // so a whole further 64 bytes are added: 2 becomes 66.
      if (extra != 0 && extra < 4) extra += 64;
    }
    le(out, 0x04034b50, 4); le(out, 20, 2); le(out, 0, 2); le(out, 0, 2); le(out, 0, 4);
    le(out, crc, 4); le(out, data.size(), 4); le(out, data.size(), 4); le(out, name.size(), 2); le(out, extra, 2);
    out += name;
    if (extra != 0) { le(out, 0x4246, 2); le(out, extra - 4, 2); out.append(extra - 4, 'Z'); }
    out += data;
    // This value in a 32-bit directory field sends the reader to the zip64 extra field for the
    // real one.
    const uint64_t saturated = 0xFFFFFFFF;
    le(directory, 0x02014b50, 4); le(directory, 45, 2); le(directory, 45, 2); le(directory, 0, 2); le(directory, 0, 2);
    le(directory, 0, 4); le(directory, crc, 4); le(directory, zip64 ? saturated : data.size(), 4);
    le(directory, zip64 ? saturated : data.size(), 4);
    le(directory, name.size(), 2); le(directory, zip64 ? 28 : 0, 2); le(directory, 0, 2); le(directory, 0, 2);
    le(directory, 0, 2); le(directory, 0, 4); le(directory, zip64 ? saturated : offset, 4);
    directory += name;
    if (zip64) {
      // The 24 bytes are three 64-bit values in fixed order: uncompressed size, compressed size,
      // offset. With the 4-byte field header they make the 28 declared above.
      le(directory, 0x0001, 2); le(directory, 24, 2);
      le(directory, data.size(), 8); le(directory, data.size(), 8); le(directory, offset, 8);
    }
  }
  const uint64_t directory_offset = out.size();
  out += directory;
  if (zip64) {
    const uint64_t record_offset = out.size();
    // The 44 counts what follows the signature and this size field itself: 12 bytes of versions
    // and disk numbers and four 64-bit values.
    le(out, 0x06064b50, 4); le(out, 44, 8); le(out, 45, 2); le(out, 45, 2); le(out, 0, 4); le(out, 0, 4);
    le(out, entries.size(), 8); le(out, entries.size(), 8); le(out, directory.size(), 8); le(out, directory_offset, 8);
    // The locator carries the offset of the zip64 record, and the ordinary end record still comes
    // last with its counts and offsets saturated.
    le(out, 0x07064b50, 4); le(out, 0, 4); le(out, record_offset, 8); le(out, 1, 4);
    le(out, 0x06054b50, 4); le(out, 0, 2); le(out, 0, 2); le(out, 0xFFFF, 2); le(out, 0xFFFF, 2);
    le(out, 0xFFFFFFFF, 4); le(out, 0xFFFFFFFF, 4); le(out, 0, 2);
    return out;
  }
  // With an empty comment this record is exactly the file's last 22 bytes; tests that edit it
  // count back from the end.
  le(out, 0x06054b50, 4); le(out, 0, 2); le(out, 0, 2); le(out, entries.size(), 2); le(out, entries.size(), 2);
  le(out, directory.size(), 4); le(out, directory_offset, 4); le(out, 0, 2);
  return out;
}

inline std::string checkpoint_file(const TestCheckpoint& spec, bool align = true, bool zip64 = false) {
  std::vector<std::pair<std::string, std::string>> entries;
  entries.emplace_back(spec.stem + "/data.pkl", checkpoint_pickle(spec));
  for (size_t i = 0; i < spec.tensors.size(); ++i) {
    entries.emplace_back(spec.stem + "/data/" + std::to_string(i), tensor_storage_bytes(spec.tensors[i]));
  }
  entries.emplace_back(spec.stem + "/version", "3\n");
  return zip_stored(entries, align, zip64);
}

inline std::vector<std::byte> as_bytes(const std::string& s) {
  std::vector<std::byte> bytes(s.size());
  // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
  if (!s.empty()) std::memcpy(bytes.data(), s.data(), s.size());
  return bytes;
}

}  // namespace lumaro::whisper::test
