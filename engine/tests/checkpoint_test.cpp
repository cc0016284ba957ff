/*
 * Checks the checkpoint reader with tiny archives built by checkpoint_writer.h and with the shared
 * fixture models on disk. The small spec is the common starting point: tests serialise it, open
 * the bytes in memory and compare single values, while a table of malformed cases spoils its spec,
 * its pickle or its zip bytes and expects a CheckpointError with a given text. Those edits rely on
 * the writer's exact byte layout and on the order of dims and tensors in the spec. The fixture
 * tests run once per model name and are skipped when the shared directory is absent.
 */
#include "checkpoint.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "checkpoint_writer.h"
#include "fp16.h"
#include "lumaro/testing_support.h"

namespace lumaro::whisper {
namespace {

using test::TestCheckpoint;
using test::TestTensor;

const std::filesystem::path kFixtures = std::filesystem::path(LUMARO_SHARED_DIR) / "whisper-fixtures";

// The order matters to the malformed cases: they change the first pair, n_mels, by index and drop
// the last, n_text_layer, with pop_back.
const std::vector<std::pair<std::string, int64_t>> kSmallDims = {
    {"n_mels", 80},       {"n_vocab", 51865},  {"n_audio_ctx", 1500}, {"n_audio_state", 8}, {"n_audio_head", 2},
    {"n_audio_layer", 1}, {"n_text_ctx", 448}, {"n_text_state", 8},   {"n_text_head", 2},   {"n_text_layer", 1}};

// Two tensors, one of each dtype: storage 0 holds 4 halves (8 bytes) and storage 1 holds 6 floats
// (24 bytes). The values are exact in their dtype, 65504 being the largest finite fp16, so tests
// can compare with EXPECT_EQ. Cases below address the tensors by these indices.
TestCheckpoint small_checkpoint() {
    TestCheckpoint spec;
    spec.dims = kSmallDims;
    spec.tensors.push_back({"decoder.ln.weight", {4}, {1.0f, -2.0f, 0.5f, 65504.0f}});
    spec.tensors.push_back({"encoder.conv1.weight", {2, 3}, {1, 2, 3, 4, 5, 6}});
    // TestTensor defaults to half precision; this turns the tensor just added into float32.
    spec.tensors.back().half = false;
    return spec;
}

// The second argument is the name that error messages carry, hence the "checkpoint t.pt: " prefix
// expected throughout.
Checkpoint open_bytes(const std::string& bytes) { return Checkpoint::from_bytes(test::as_bytes(bytes), "t.pt"); }

// Reads element i, counted in elements and not in bytes, widening fp16 to float so both dtypes
// compare alike.
float value_at(const TensorData& t, size_t i) {
    return t.dtype == DType::f16 ? fp16_to_fp32(static_cast<const uint16_t*>(t.data)[i])
                                 : static_cast<const float*>(t.data)[i];
}

TEST(Checkpoint, ReadsDimsTensorsAndBothDtypes) {
    // Without alignment a storage may begin at any byte of the archive, odd ones included. The
    // pointer checks below require the reader to hand out data aligned to its element size even
    // then.
    for (const bool align : {true, false}) {
        SCOPED_TRACE(align ? "aligned storages" : "unaligned storages");
        const Checkpoint checkpoint = open_bytes(test::checkpoint_file(small_checkpoint(), align));
        EXPECT_EQ(checkpoint.dims().n_vocab, 51865);
        EXPECT_EQ(checkpoint.dims().n_text_layer, 1);
        EXPECT_EQ(checkpoint.tensor_names(), (std::vector<std::string>{"decoder.ln.weight", "encoder.conv1.weight"}));
        const TensorData& ln = checkpoint.tensor("decoder.ln.weight");
        EXPECT_EQ(ln.dtype, DType::f16);
        EXPECT_EQ(ln.shape, (std::vector<int64_t>{4}));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(ln.data) % 2, 0u);
        EXPECT_EQ(value_at(ln, 1), -2.0f);
        EXPECT_EQ(value_at(ln, 3), 65504.0f);
        const TensorData& conv = checkpoint.tensor("encoder.conv1.weight");
        EXPECT_EQ(conv.dtype, DType::f32);
        EXPECT_EQ(conv.numel(), 6u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(conv.data) % 4, 0u);
        EXPECT_EQ(value_at(conv, 5), 6.0f);
    }
}

// Here the directory's 32-bit sizes and offsets are all saturated, so the tensors can be found
// only through the 64-bit fields.
TEST(Checkpoint, ReadsZip64Archives) {
    const Checkpoint checkpoint = open_bytes(test::checkpoint_file(small_checkpoint(), true, true));
    EXPECT_EQ(checkpoint.dims().n_vocab, 51865);
    EXPECT_EQ(value_at(checkpoint.tensor("encoder.conv1.weight"), 4), 5.0f);
    EXPECT_EQ(value_at(checkpoint.tensor("decoder.ln.weight"), 0), 1.0f);
}

TEST(Checkpoint, AFileWrittenTensorByTensorHoldsTheSameBytesAndOpens) {
    // The bench writes real-size checkpoints this way; the values arrive one tensor at a time.
    testing_support::TempDir dir;
    const TestCheckpoint spec = small_checkpoint();
    TestCheckpoint shapes_only = spec;
    // Only names, shapes and dtypes remain; the callback below has to supply the values.
    for (TestTensor& t : shapes_only.tensors) t.values.clear();
    const std::filesystem::path path = dir.path() / "written.pt";
    size_t next = 0;
    // The callback takes values by a running index, so it depends on being called in spec order.
    // at() throws if it is called more often than there are tensors, and the check on next catches
    // too few calls.
    test::write_checkpoint(path, shapes_only, [&](TestTensor& t) { t.values = spec.tensors.at(next++).values; });
    EXPECT_EQ(next, spec.tensors.size());
    // No temporary file with this suffix may remain beside the finished one.
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".partial"));

    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    // Byte equality with the in-memory writer means that what the other tests show about its
    // archives holds for files written this way too.
    EXPECT_EQ(bytes, test::checkpoint_file(spec));
    const Checkpoint checkpoint = Checkpoint::open(path);
    EXPECT_EQ(value_at(checkpoint.tensor("decoder.ln.weight"), 3), 65504.0f);
    EXPECT_EQ(value_at(checkpoint.tensor("encoder.conv1.weight"), 2), 3.0f);

    // Read into memory instead of mapped: every tensor holds the same bytes, elsewhere.
    const Checkpoint read = Checkpoint::open(path, Holding::in_memory);
    // Equal name lists are asserted first, since the loop looks up each name in both checkpoints.
    ASSERT_EQ(read.tensor_names(), checkpoint.tensor_names());
    for (const std::string& name : checkpoint.tensor_names()) {
        const TensorData &a = checkpoint.tensor(name), &b = read.tensor(name);
        ASSERT_EQ(a.shape, b.shape) << name;
        // Both checkpoints are alive here, so equal pointers would mean that they share storage.
        EXPECT_NE(a.data, b.data) << name;
        const size_t size = a.numel() * (a.dtype == DType::f16 ? 2 : 4);
        EXPECT_EQ(std::memcmp(a.data, b.data, size), 0) << name;
    }
}

// Combines the variations a valid file may have: dims as an OrderedDict, a BUILD after the state
// dict, a tensor inside a larger storage and another top folder name.
TEST(Checkpoint, AcceptsOrderedDictDimsStateDictMetadataAndStorageOffsets) {
    TestCheckpoint spec = small_checkpoint();
    spec.dims_as_ordered_dict = true;
    spec.state_dict_metadata = true;
    // The storage becomes three zeros, the four values, then three more zeros. Reading element 0
    // as 1.0 therefore works only if the offset of 3 is applied.
    spec.tensors[0].storage_offset = 3;
    spec.tensors[0].storage_numel = 10;
    spec.stem = "some-other-name";
    const Checkpoint checkpoint = open_bytes(test::checkpoint_file(spec));
    EXPECT_EQ(checkpoint.dims().n_mels, 80);
    EXPECT_EQ(value_at(checkpoint.tensor("decoder.ln.weight"), 0), 1.0f);
    EXPECT_EQ(value_at(checkpoint.tensor("decoder.ln.weight"), 2), 0.5f);
    EXPECT_EQ(checkpoint.tensor_names().size(), 2u);
}

// Compares the messages whole, so the file name, the tensor name and both shapes are part of what
// callers can rely on.
TEST(Checkpoint, NamesMissingTensorsAndWrongShapes) {
    const Checkpoint checkpoint = open_bytes(test::checkpoint_file(small_checkpoint()));
    EXPECT_FALSE(checkpoint.contains("decoder.ln.bias"));
    try {
        (void)checkpoint.tensor("decoder.ln.bias");
        FAIL() << "no error for a missing tensor";
    } catch (const CheckpointError& e) {
        EXPECT_STREQ(e.what(), "checkpoint t.pt: no tensor 'decoder.ln.bias'");
    }
    try {
        (void)checkpoint.tensor_with_shape("decoder.ln.weight", {512});
        FAIL() << "no error for a wrong shape";
    } catch (const CheckpointError& e) {
        EXPECT_STREQ(e.what(), "checkpoint t.pt: tensor 'decoder.ln.weight' has shape [4]; expected [512]");
    }
    EXPECT_EQ(checkpoint.tensor_with_shape("encoder.conv1.weight", {2, 3}).numel(), 6u);
}

// Each row edits a valid checkpoint into a malformed one; the error must name the fault.
struct Malformed {
    // Becomes part of the gtest test name, so it may hold only letters, digits and underscores.
    std::string name;
    // Builds the bytes when the case runs, so a failing edit fails that case alone and not the
    // set-up of the whole table.
    std::function<std::string()> make;
    // Matched as a substring; the test checks the common prefix separately.
    std::string expected_message_part;
};

// Changes the first occurrence only. It throws when the target is absent, because an edit that
// silently did nothing would leave a valid checkpoint and hide that the case no longer tests its
// fault.
std::string replace_once(std::string s, const std::string& from, const std::string& to) {
    const auto at = s.find(from);
    if (at == std::string::npos) throw std::logic_error("test edit target not found: " + from);
    return s.replace(at, from.size(), to);
}

// Wraps a pickle in an archive whose only storage is 8 zero bytes, the size of the small spec's
// first tensor. There is no second storage, so this suits cases whose fault lies in the pickle
// itself.
std::string with_pickle(const std::string& pickle) {
    return test::zip_stored({{"archive/data.pkl", pickle}, {"archive/data/0", std::string(8, '\0')}});
}

std::string valid_pickle() { return test::checkpoint_pickle(small_checkpoint()); }

std::vector<Malformed> malformed_cases() {
    return {
        {"truncated_end",
         [] {
             const auto f = test::checkpoint_file(small_checkpoint());
             // The end record is 22 bytes long and closes the file, so cutting 30 removes it
             // whole, signature included.
             return f.substr(0, f.size() - 30);
         },
         "not a zip archive"},
        {"truncated_half",
         [] {
             const auto f = test::checkpoint_file(small_checkpoint());
             return f.substr(0, f.size() / 2);
         },
         "not a zip archive"},
        {"empty_file", [] { return std::string(); }, "too short"},
        {"legacy_format", [] { return valid_pickle(); }, "legacy torch format"},
        {"directory_out_of_bounds",
         [] {
             // The directory offset points past the end, as when the middle of a file is lost.
             auto f = test::checkpoint_file(small_checkpoint());
             // The end record keeps the directory offset in its bytes 16 to 19, so size - 6 is the
             // lowest byte. Setting the low two bytes to 0xFF makes the offset at least 65535, far
             // past the end of this small file.
             f[f.size() - 6] = '\xff';
             f[f.size() - 5] = '\xff';
             return f;
         },
         "lies outside"},
        {"truncated_entry",
         [] {
             TestCheckpoint spec = small_checkpoint();
             auto f = test::checkpoint_file(spec);
             // Claim a larger stored size for the last storage in the directory than the file holds.
             const std::string name = "archive/data/1";
             const auto at = f.rfind(name);  // the directory copy
             // A directory record has 46 fixed bytes before its name, so this is where the record
             // starts.
             const auto header = at - 46;
             // The compressed size is at byte 20 and the uncompressed size at byte 24. Both get
             // the same value, about 2 GiB, so they still agree with each other and stay below the
             // 0xFFFFFFFF that would point to zip64 fields.
             for (int i = 0; i < 4; ++i) f[header + 20 + i] = f[header + 24 + i] = '\x7f';
             return f;
         },
         "truncated zip entry 'archive/data/1'"},
        {"no_pickle",
         [] {
             // A well-formed zip, so the error has to come from looking for the pickle and not
             // from reading the archive.
             return test::zip_stored({{"archive/version", "3\n"}});
         },
         "no data.pkl"},
        {"bad_opcode", [] { return with_pickle(replace_once(valid_pickle(), "\x80\x02}", "\x80\x02}i")); },
         "opcode 0x69 ('i') is not allowed"},
        {"forbidden_global",
         [] { return with_pickle(replace_once(valid_pickle(), "ccollections\nOrderedDict\n", "cos\nsystem\n")); },
         "global 'os.system' is not allowed"},
        {"forbidden_builtin",
         [] {
             // Only the function's name changes; the arguments and opcodes that follow stay as
             // they were for the first tensor.
             return with_pickle(
                 replace_once(valid_pickle(), "ctorch._utils\n_rebuild_tensor_v2\n", "cbuiltins\neval\n"));
         },
         "global 'builtins.eval' is not allowed"},
        {"reduce_on_storage_class",
         [] {
             // HalfStorage is a legitimate global inside a storage's persistent id. Calling it
             // with an empty tuple is what must be refused.
             test::PickleWriter p;
             p.proto().global("torch", "HalfStorage").op(')').op('R').op('.');
             return with_pickle(p.bytes());
         },
         "REDUCE calls torch.HalfStorage"},
        {"reduce_on_string",
         [] {
             // The callee is a plain string that looks like a global's name; a string must not be
             // resolved into something callable.
             test::PickleWriter p;
             p.proto().str("os.system").op(')').op('R').op('.');
             return with_pickle(p.bytes());
         },
         "REDUCE calls str"},
        {"ordered_dict_with_arguments",
         [] {
             test::PickleWriter p;
             // The mark, the string and 't' form the tuple ("x",). The valid pickles call
             // OrderedDict with an empty tuple only.
             p.proto().global("collections", "OrderedDict").op('(').str("x").op('t').op('R').op('.');
             return with_pickle(p.bytes());
         },
         "called with arguments"},
        {"build_on_a_string",
         [] {
             test::PickleWriter p;
             // Pushes a string and an empty dict as its state, then BUILD; the writer's valid use
             // of BUILD is on the state dict.
             p.proto().str("x").op('}').op('b').op('.');
             return with_pickle(p.bytes());
         },
         "BUILD on a str"},
        {"bad_persistent_id", [] { return with_pickle(replace_once(valid_pickle(), "storage", "storags")); },
         "persistent id is not"},
        {"truncated_pickle",
         [] {
             const auto p = valid_pickle();
             return with_pickle(p.substr(0, p.size() / 2));
         },
         "truncated pickle"},
        {"no_stop",
         [] {
             const auto p = valid_pickle();
             // The writer's last byte is the STOP opcode, so the pickle is complete except for its
             // ending.
             return with_pickle(p.substr(0, p.size() - 1));
         },
         "without a STOP"},
        {"unknown_memo", [] { return with_pickle(replace_once(valid_pickle(), "h\x01", "h\x09")); }, "memo key 9"},
        {"protocol_4", [] { return with_pickle(replace_once(valid_pickle(), "\x80\x02", "\x80\x04")); },
         "pickle protocol 4; expected protocol 2"},
        {"storage_too_small",
         [] {
             TestCheckpoint spec = small_checkpoint();
             // Six floats need 24 bytes; dropping 4 leaves the 20 named in the message, while the
             // pickle still declares 6 elements.
             spec.tensors[1].bytes_missing = 4;
             return test::checkpoint_file(spec);
         },
         "storage 'archive/data/1' holds 20 bytes; expected 6 elements of 4 bytes"},
        {"tensor_beyond_storage",
         [] {
             TestCheckpoint spec = small_checkpoint();
             // Four elements from offset 2 end at 6, one past the declared storage of 5. The
             // storage entry itself has the size its declaration asks for, so only the tensor's
             // range is wrong.
             spec.tensors[0].storage_offset = 2;
             spec.tensors[0].storage_numel = 5;
             return test::checkpoint_file(spec);
         },
         "needs elements [2, 6) of a storage of 5"},
        {"wrong_stride",
         [] {
             TestCheckpoint spec = small_checkpoint();
             // For shape [2, 3] the row-major stride is [3, 1].
             spec.tensors[1].stride = {1, 2};  // a transposed view
             return test::checkpoint_file(spec);
         },
         "has stride [1, 2] for shape [2, 3]; expected a contiguous row-major tensor"},
        {"missing_dims",
         [] {
             TestCheckpoint spec = small_checkpoint();
             // With no dims the writer leaves out the key altogether instead of writing an empty
             // dict.
             spec.dims.clear();
             return test::checkpoint_file(spec);
         },
         "no 'dims' dict"},
        {"dims_lacks_a_key",
         [] {
             TestCheckpoint spec = small_checkpoint();
             spec.dims.pop_back();
             return test::checkpoint_file(spec);
         },
         "dims lacks 'n_text_layer'"},
        {"dims_negative",
         [] {
             TestCheckpoint spec = small_checkpoint();
             // The writer encodes -80 as a signed 32-bit integer, so the pickle itself stays valid
             // and the value is what gets refused.
             spec.dims[0].second = -80;
             return test::checkpoint_file(spec);
         },
         "dims 'n_mels' is not a positive integer"},
        {"missing_storage_entry",
         [] {
             // The pickle names storages 0 and 1, but the archive holds neither.
             return test::zip_stored({{"archive/data.pkl", valid_pickle()}});
         },
         "no zip entry 'archive/data/0'"},
        {"compressed_storage",
         [] {
             auto f = test::checkpoint_file(small_checkpoint());
             const auto at = f.rfind("archive/data/1");
             // Byte 10 of the directory record is the low byte of the compression method. The
             // entry's local header still says stored, so the error depends on the directory's
             // field.
             f[at - 46 + 10] = 8;  // method: deflate
             return f;
         },
         "is compressed (method 8); expected a stored entry"},
    };
}

class MalformedCheckpoint : public testing::TestWithParam<Malformed> {};

// Requires a CheckpointError in particular: another exception type would escape the catch and fail
// the test.
TEST_P(MalformedCheckpoint, IsRejectedWithAClearMessage) {
    const std::string bytes = GetParam().make();
    try {
        (void)open_bytes(bytes);
        FAIL() << "no error";
    } catch (const CheckpointError& e) {
        const std::string message = e.what();
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(message.rfind("checkpoint t.pt: ", 0), 0u) << message;
        EXPECT_NE(message.find(GetParam().expected_message_part), std::string::npos) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedCheckpoint, testing::ValuesIn(malformed_cases()),
                         [](const testing::TestParamInfo<Malformed>& row) { return row.param.name; });

// Runs both ways of holding a file against a path that does not exist and against a directory with
// a checkpoint's name. The message starts with the file name alone and then gives the full path.
TEST(Checkpoint, MissingFileOrDirectoryIsNamed) {
    testing_support::TempDir dir;
    const std::string folder = (dir.path() / "tiny.pt").string();
    std::filesystem::create_directory(folder);
    for (const Holding holding : {Holding::mapped, Holding::in_memory}) {
        for (const auto& [path, want] :
             {std::pair<std::string, std::string>{"/nonexistent/tiny.pt", "cannot open /nonexistent/tiny.pt"},
              {folder, "cannot read " + folder + ": not a regular file"}}) {
            try {
                (void)Checkpoint::open(path, holding);
                ADD_FAILURE() << "no error for " << path;
            } catch (const CheckpointError& e) {
                EXPECT_NE(std::string(e.what()).find("checkpoint tiny.pt: " + want), std::string::npos) << e.what();
            }
        }
    }
}

class FixtureCheckpoint : public testing::TestWithParam<std::string> {
protected:
    // A skip raised in SetUp also keeps the test body from running, so the bodies can open path()
    // without checking for it.
    void SetUp() override {
        if (!std::filesystem::exists(kFixtures)) GTEST_SKIP() << "no shared fixtures at " << kFixtures;
    }
    std::filesystem::path path() const { return kFixtures / "checkpoints" / (GetParam() + ".pt"); }
};

// Every tensor the model reads, with its shape from dims, as the reference model defines them.
std::vector<std::pair<std::string, std::vector<int64_t>>> expected_tensors(const ModelDims& d) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> out;
    const int64_t a = d.n_audio_state, t = d.n_text_state;
    out.push_back({"encoder.positional_embedding", {d.n_audio_ctx, a}});
    out.push_back({"encoder.conv1.weight", {a, d.n_mels, 3}});
    out.push_back({"encoder.conv1.bias", {a}});
    out.push_back({"encoder.conv2.weight", {a, a, 3}});
    out.push_back({"encoder.conv2.bias", {a}});
    // Adds the nine tensors of one attention layer. The key projection has no bias, and the layer
    // norm is a sibling named with the suffix "_ln", as in "attn_ln.weight", not a child of the
    // attention.
    auto attention = [&](const std::string& p, int64_t n) {
        out.push_back({p + ".query.weight", {n, n}});
        out.push_back({p + ".query.bias", {n}});
        out.push_back({p + ".key.weight", {n, n}});
        out.push_back({p + ".value.weight", {n, n}});
        out.push_back({p + ".value.bias", {n}});
        out.push_back({p + ".out.weight", {n, n}});
        out.push_back({p + ".out.bias", {n}});
        out.push_back({p + "_ln.weight", {n}});
        out.push_back({p + "_ln.bias", {n}});
    };
    // Encoder blocks come to 15 tensors, decoder blocks to 24 because of the cross-attention.
    // Weights are shaped output by input, so with n = 64 the first MLP layer is [256, 64] and the
    // second [64, 256].
    auto block = [&](const std::string& p, int64_t n, bool cross) {
        attention(p + ".attn", n);
        if (cross) attention(p + ".cross_attn", n);
        out.push_back({p + ".mlp.0.weight", {4 * n, n}});
        out.push_back({p + ".mlp.0.bias", {4 * n}});
        out.push_back({p + ".mlp.2.weight", {n, 4 * n}});
        out.push_back({p + ".mlp.2.bias", {n}});
        out.push_back({p + ".mlp_ln.weight", {n}});
        out.push_back({p + ".mlp_ln.bias", {n}});
    };
    for (int i = 0; i < d.n_audio_layer; ++i) block("encoder.blocks." + std::to_string(i), a, false);
    out.push_back({"encoder.ln_post.weight", {a}});
    out.push_back({"encoder.ln_post.bias", {a}});
    out.push_back({"decoder.token_embedding.weight", {d.n_vocab, t}});
    out.push_back({"decoder.positional_embedding", {d.n_text_ctx, t}});
    for (int i = 0; i < d.n_text_layer; ++i) block("decoder.blocks." + std::to_string(i), t, true);
    out.push_back({"decoder.ln.weight", {t}});
    out.push_back({"decoder.ln.bias", {t}});
    return out;
}

TEST_P(FixtureCheckpoint, HasTheDimsAndEveryTensorWithItsShape) {
    const Checkpoint checkpoint = Checkpoint::open(path());
    const ModelDims& d = checkpoint.dims();
    EXPECT_EQ(d.n_mels, 80);
    EXPECT_EQ(d.n_vocab, GetParam() == "mini-en" ? 51864 : 51865);
    EXPECT_EQ(d.n_audio_ctx, 1500);
    EXPECT_EQ(d.n_audio_state, 64);
    EXPECT_EQ(d.n_audio_head, 2);
    EXPECT_EQ(d.n_audio_layer, 2);
    EXPECT_EQ(d.n_text_ctx, 448);
    EXPECT_EQ(d.n_text_state, 64);
    EXPECT_EQ(d.n_text_head, 2);
    EXPECT_EQ(d.n_text_layer, 2);
    const auto expected = expected_tensors(d);
    // Equal counts together with the lookup of each expected name rule out extra tensors. With two
    // layers on each side the list has 89 entries.
    EXPECT_EQ(checkpoint.tensor_names().size(), expected.size());
    for (const auto& [name, shape] : expected) {
        const TensorData& t = checkpoint.tensor_with_shape(name, shape);
        EXPECT_EQ(t.dtype, DType::f16) << name;
    }
}

// Recomputes the table in double: the first half of the channels holds sines and the second half
// cosines of the same angles, not interleaved.
TEST_P(FixtureCheckpoint, EncoderPositionalEmbeddingIsTheSinusoids) {
    const Checkpoint checkpoint = Checkpoint::open(path());
    const TensorData& pe = checkpoint.tensor("encoder.positional_embedding");
    const int64_t length = pe.shape[0], channels = pe.shape[1], half = channels / 2;
    // Dividing by half - 1 makes the frequencies run from exactly 1 down to 1/10000. With 64
    // channels, half is 32 and channel 31 gets exp(-log(10000)).
    const double increment = std::log(10000.0) / static_cast<double>(half - 1);
    double worst = 0.0;
    for (int64_t t = 0; t < length; ++t) {
        for (int64_t c = 0; c < half; ++c) {
            const double angle = static_cast<double>(t) * std::exp(-increment * static_cast<double>(c));
            worst = std::max(worst,
                             std::abs(double{value_at(pe, static_cast<size_t>(t * channels + c))} - std::sin(angle)));
            worst = std::max(
                worst, std::abs(double{value_at(pe, static_cast<size_t>(t * channels + half + c))} - std::cos(angle)));
        }
    }
    // Half an fp16 step in [0.5, 1) is 2.4e-4; the reference's float32 angles (up to 1500 rad) add
    // up to about 1.5e-4.
    EXPECT_LT(worst, 4.5e-4);
}

TEST_P(FixtureCheckpoint, EveryTruncationIsAnErrorNotACrash) {
    std::ifstream in(path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 1000u);
    // The cuts range from an empty file to one that lacks only its last byte, which already leaves
    // the end record incomplete.
    for (const size_t keep : {size_t{0}, size_t{100}, bytes.size() / 3, bytes.size() - 2000, bytes.size() - 1}) {
        EXPECT_THROW((void)open_bytes(bytes.substr(0, keep)), CheckpointError) << "kept " << keep << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureCheckpoint, testing::Values("mini-multi", "mini-en"),
                         [](const testing::TestParamInfo<std::string>& row) {
                             std::string name = row.param;
                             // gtest test names may not contain a dash, so "mini-multi" becomes
                             // "mini_multi".
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace lumaro::whisper
