#include "random_checkpoint_writer.h"

#include <cmath>
#include <string>

#include "checkpoint_writer.h"

namespace lumaro::whisper::test {

namespace {

// xorshift64*: fast, and the bench only needs reproducible noise.
struct Rng {
    uint64_t s;
    float uniform() {  // [-1, 1)
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return static_cast<float>(static_cast<int64_t>(s * 2685821657736338717ULL) >> 11) *
               (1.0f / 4503599627370496.0f);
    }
};

void fill(TestTensor& t, Rng& rng) {
    using R = TensorRole;
    t.values.resize(static_cast<size_t>(t.numel()));
    // Uniform noise with the variance of N(0, 1 / fan_in): sqrt(3) / sqrt(fan_in) half-width.
    const float weight_scale = std::sqrt(3.0f / static_cast<float>(t.fan_in));
    for (size_t i = 0; i < t.values.size(); ++i) {
        float v = 0.0f;
        switch (t.role) {
            case R::weight: v = rng.uniform() * weight_scale; break;
            case R::bias: v = rng.uniform() * 0.01f; break;
            case R::norm_weight: v = 1.0f; break;
            case R::embedding: v = rng.uniform() * 0.1f; break;
            case R::audio_positions: {  // the sinusoids the reference model uses
                const int64_t channels = t.shape[1], half = channels / 2;
                const int64_t pos = static_cast<int64_t>(i) / channels, c = static_cast<int64_t>(i) % channels;
                const double inc = std::log(10000.0) / static_cast<double>(half - 1);
                const double scaled = static_cast<double>(pos) * std::exp(-inc * static_cast<double>(c % half));
                v = static_cast<float>(c < half ? std::sin(scaled) : std::cos(scaled));
                break;
            }
        }
        t.values[i] = v;
    }
}

}  // namespace

void write_random_checkpoint(const std::filesystem::path& path, const ModelDims& dims, uint64_t seed) {
    TestCheckpoint spec;
    spec.dims = dims_entries(dims);
    spec.tensors = whisper_tensors(dims);
    spec.stem = path.stem().string();
    Rng rng{seed | 1};
    write_checkpoint(path, spec, [&](TestTensor& t) { fill(t, rng); });
}

ModelDims small_v3_dims() {
    // The 30-second window and text context are the real ones; widths and layers are a test's.
    return {.n_mels = 128,
            .n_vocab = 51866,
            .n_audio_ctx = 1500,
            .n_audio_state = 64,
            .n_audio_head = 2,
            .n_audio_layer = 2,
            .n_text_ctx = 448,
            .n_text_state = 64,
            .n_text_head = 2,
            .n_text_layer = 2};
}

}  // namespace lumaro::whisper::test
