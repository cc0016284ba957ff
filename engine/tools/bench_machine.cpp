#include "bench_machine.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "blas.h"

namespace lumaro::whisper::tool {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double weight_bytes(const Weight& w) {
    if (w.packed) return static_cast<double>(w.packed->bytes());
    return static_cast<double>(w.rows * w.cols) * (w.dtype == DType::f16 ? 2.0 : 4.0);
}

// The shortest of reps runs: other processes on the cores only ever add time.
template <class Run>
double best_seconds(int reps, Run&& run) {
    double best = 1e30;
    for (int rep = 0; rep < reps; ++rep) {
        const auto t = Clock::now();
        run();
        best = std::min(best, seconds_since(t));
    }
    return best;
}

uint64_t sum_words(const uint64_t* a, size_t n) {
    uint64_t sum = 0;
    size_t i = 0;
#if defined(__SSE2__)
    // Four independent sums of 16-byte loads: reading, not adding, sets the pace.
    __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0;
    for (; i + 8 <= n; i += 8) {
        const auto* v = reinterpret_cast<const __m128i*>(a + i);
        s0 = _mm_add_epi64(s0, _mm_loadu_si128(v));
        s1 = _mm_add_epi64(s1, _mm_loadu_si128(v + 1));
        s2 = _mm_add_epi64(s2, _mm_loadu_si128(v + 2));
        s3 = _mm_add_epi64(s3, _mm_loadu_si128(v + 3));
    }
    alignas(16) uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(_mm_add_epi64(s0, s1), _mm_add_epi64(s2, s3)));
    sum = lanes[0] + lanes[1];
#endif
    for (; i < n; ++i) sum += a[i];
    return sum;
}

}  // namespace

double measure_sgemm_gflops(ThreadPool& pool) {
    // 2048^3: large enough that packing and the threads' start are noise, small enough for a second.
    constexpr int n = 2048;
    std::vector<float> a(static_cast<size_t>(n) * n, 0.5f), b(a.size(), 0.25f), c(a.size());
    const int64_t rows = (n + pool.size() - 1) / pool.size();
    const double best = best_seconds(4, [&] {
        pool.parallel_for(n, rows, [&](int64_t r0, int64_t r1) {
            blas::gemm_nt(static_cast<int>(r1 - r0), n, n, 1.0f, a.data() + r0 * n, n, b.data(), n, 0.0f,
                          c.data() + r0 * n, n);
        });
    });
    return 2.0 * n * static_cast<double>(n) * n / best / 1e9;
}

double measure_copy_gbps(ThreadPool& pool) {
    constexpr size_t bytes = size_t{256} << 20;
    std::vector<char> src(bytes, 1), dst(bytes, 0);
    const int64_t pieces = pool.size();
    const size_t piece = bytes / static_cast<size_t>(pieces);
    const double best = best_seconds(5, [&] {
        pool.parallel_for(pieces, 1, [&](int64_t p0, int64_t p1) {
            for (int64_t p = p0; p < p1; ++p) std::memcpy(dst.data() + p * piece, src.data() + p * piece, piece);
        });
    });
    return 2.0 * static_cast<double>(bytes) / best / 1e9;
}

double measure_read_gbps(ThreadPool& pool) {
    constexpr size_t bytes = size_t{256} << 20;
    std::vector<uint64_t> words(bytes / sizeof(uint64_t), 1);
    const int64_t pieces = pool.size();
    const size_t piece = words.size() / static_cast<size_t>(pieces);
    std::vector<uint64_t> sums(static_cast<size_t>(pieces));
    const double best = best_seconds(5, [&] {
        pool.parallel_for(pieces, 1, [&](int64_t p0, int64_t p1) {
            for (int64_t p = p0; p < p1; ++p)
                sums[static_cast<size_t>(p)] = sum_words(words.data() + static_cast<size_t>(p) * piece, piece);
        });
    });
    // Sums nobody read could be optimised away, and the reading with them.
    if (std::count(sums.begin(), sums.end(), uint64_t{piece}) != pieces) return 0.0;
    return static_cast<double>(piece * static_cast<size_t>(pieces) * sizeof(uint64_t)) / best / 1e9;
}

double window_flops(const ModelDims& d) {
    const double T = d.n_audio_ctx, C = d.n_audio_state, frames = 2.0 * T;
    const double convs = 2.0 * frames * C * d.n_mels * 3 + 2.0 * T * C * C * 3;
    // A block: four C x C projections and the 4C-wide MLP over T rows, scores and weighted values.
    const double block = 2.0 * T * C * C * 4 + 2.0 * T * C * 4 * C * 2 + 2.0 * T * T * C * 2;
    const double cross = 2.0 * 2.0 * T * C * d.n_text_state * d.n_text_layer;
    return convs + block * d.n_audio_layer + cross;
}

double token_weight_bytes(const Model& model) {
    const DecoderWeights& w = model.decoder();
    double bytes = weight_bytes(w.token_embedding);
    for (const Block& b : w.blocks) {
        for (const Linear* l : {&b.attn.query, &b.attn.key, &b.attn.value, &b.attn.out, &b.cross_attn.query,
                                &b.cross_attn.out, &b.mlp0, &b.mlp2})
            bytes += weight_bytes(l->w);
    }
    return bytes;
}

double token_cross_cache_bytes(const ModelDims& d) {
    return 2.0 * d.n_text_layer * static_cast<double>(d.n_audio_ctx) * d.n_text_state * 4.0;
}

}  // namespace lumaro::whisper::tool
