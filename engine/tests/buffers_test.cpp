// Buffers in mappings of their own: pages never written take no memory, large ones sit on 2 MiB
// boundaries. And the decoder keeping the audio's keys and values in the idle encoder's buffers
// without changing a result.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "buffers.h"
#include "decoder.h"
#include "encoder.h"
#include "encoded_fixture.h"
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

// The audio's keys and values kept in the idle encoder's arena decode as in the decoder's own memory,
// bit for bit, and a decoder that was told to forget them refuses to decode until set again.
TEST(WindowBuffers, KeysAndValuesInTheEncodersArenaDecodeTheSame) {
    LUMARO_REQUIRE_FIXTURES();
    const Model model = Model::load(test::checkpoint_path("mini-multi"));
    ThreadPool pool(2);
    EncoderState enc;
    const std::vector<float> features = test::encode_jfk(model, enc, pool);
    const std::vector<int32_t> prompt{50258, 50259, 50359, 1000, 2000};
    const std::vector<int32_t> rows{2, 4};
    DecoderState own(model.dims()), lent(model.dims());
    std::vector<float> want, got;
    decoder_set_audio(model, own, features, pool);
    decoder_forward(model, own, prompt, rows, want, pool);

    // Room for only some of the layers: the rest go to the decoder's own memory.
    const size_t slot = features.size();
    for (const size_t room : {enc.arena.size(), 3 * slot, size_t{0}}) {
        ASSERT_LE(room, enc.arena.size());
        decoder_set_audio(model, lent, features, pool, std::span(enc.arena.data(), room));
        decoder_forward(model, lent, prompt, rows, got, pool);
        EXPECT_EQ(got, want) << room << " floats of room";
        decoder_forget_audio(lent);
        EXPECT_THROW(decoder_forward(model, lent, prompt, rows, got, pool), std::logic_error);
    }
    // The whole arena holds every layer's keys and values of this model.
    EXPECT_GE(enc.arena.size(), 2 * slot * static_cast<size_t>(model.dims().n_text_layer));
}

}  // namespace
}  // namespace lumaro::whisper
