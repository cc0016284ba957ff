// Buffers in mappings of their own: pages never written take no memory, large ones sit on 2 MiB
// boundaries, and a released buffer is gone. And the decoder and encoder giving theirs back between
// windows without changing a result.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "buffers.h"
#include "decoder.h"
#include "encoder.h"
#include "fixtures.h"
#include "model.h"
#include "npy.h"

namespace lumaro::whisper {
namespace {

// Pages of [p, p + bytes) that are in memory.
size_t resident_pages(const void* p, size_t bytes) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t n = (bytes + page - 1) / page;
    std::vector<unsigned char> in(n);
    EXPECT_EQ(::mincore(const_cast<void*>(p), bytes, in.data()), 0);
    size_t count = 0;
    for (unsigned char c : in) count += c & 1;
    return count;
}

TEST(ReservedFloats, OnlyWrittenPagesTakeMemory) {
    const size_t n = size_t{16} << 20;  // 64 MiB
    ReservedFloats cache(n);
    ASSERT_EQ(cache.size(), n);
    EXPECT_EQ(resident_pages(cache.data(), n * sizeof(float)), 0u);
    cache.data()[0] = 1.0f;
    cache.data()[n - 1] = 2.0f;
    EXPECT_LE(resident_pages(cache.data(), n * sizeof(float)), 2u);
    EXPECT_EQ(cache.data()[n / 2], 0.0f);

    ReservedFloats moved(std::move(cache));
    EXPECT_EQ(cache.data(), nullptr);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(moved.data()[n - 1], 2.0f);
}

TEST(PageBuffers, LargeOnesAreWholeAndOnHugePageBoundaries) {
    for (const size_t bytes : {size_t{4}, size_t{5000}, size_t{2} << 20, (size_t{9} << 20) + 12}) {
        auto* p = static_cast<unsigned char*>(map_pages(bytes, true));
        ASSERT_NE(p, nullptr) << bytes;
        if (bytes >= (size_t{2} << 20)) EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (size_t{2} << 20), 0u) << bytes;
        EXPECT_EQ(p[0], 0);
        EXPECT_EQ(p[bytes - 1], 0);
        p[0] = 1;
        p[bytes - 1] = 1;
        unmap_pages(p, bytes);
    }
    EXPECT_EQ(map_pages(0, true), nullptr);
}

TEST(PageBuffers, ReleaseGivesTheMemoryBack) {
    Floats buffer(size_t{1} << 20, 3.0f);
    release(buffer);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.capacity(), 0u);
}

// The audio's keys and values given back and set again, with the encoder's buffers released in
// between: the logits are those of the first run, bit for bit.
TEST(WindowBuffers, ReleasedAndSetAgainDecodesTheSame) {
    LUMARO_REQUIRE_FIXTURES();
    const Model model = Model::load(test::checkpoint_path("mini-multi"));
    ThreadPool pool(2);
    const test::NpyArray mel = test::load_npy(test::fixtures_dir() / "mel" / "jfk.mel80.npy");
    EncoderState enc;
    std::vector<float> features;
    encode(model, mel.values, enc, pool, features);
    DecoderState dec(model.dims());
    decoder_set_audio(model, dec, features, pool);
    const std::vector<int32_t> prompt{50258, 50259, 50359};
    const int32_t last = 2;
    std::vector<float> before, after;
    decoder_forward(model, dec, prompt, std::span(&last, 1), before, pool);

    decoder_release_audio(dec);
    dec.reset();
    EXPECT_THROW(decoder_forward(model, dec, prompt, std::span(&last, 1), after, pool), std::logic_error);
    enc.release();
    EXPECT_EQ(enc.x.capacity(), 0u);
    std::vector<float> again;
    encode(model, mel.values, enc, pool, again);
    EXPECT_EQ(again, features);
    decoder_set_audio(model, dec, again, pool);
    decoder_forward(model, dec, prompt, std::span(&last, 1), after, pool);
    EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace lumaro::whisper
