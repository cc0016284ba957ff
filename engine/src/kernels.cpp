#include "kernels.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "kernels/table.h"

namespace lumaro::whisper::kernels {

namespace {

constexpr size_t kPaths = static_cast<size_t>(Path::widest) + 1;

template <size_t... I>
constexpr std::array<const Table*, kPaths> every_table(std::index_sequence<I...>) {
    return {&PathTable<static_cast<Path>(I)>::table...};
}

// Every path's table, by Path; only reading one is safe on any CPU, not calling into it.
constexpr std::array<const Table*, kPaths> kTables = every_table(std::make_index_sequence<kPaths>());

CpuFlags probe_cpu() {
    CpuFlags f;
#if defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return f;
    const bool osxsave = (ecx >> 27) & 1u, avx = (ecx >> 28) & 1u, f16c = (ecx >> 29) & 1u, fma = (ecx >> 12) & 1u;
    if (!osxsave || !avx) return f;
    // The instructions alone are not enough: the OS must save the wide registers on a switch.
    unsigned xcr0 = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    if ((xcr0 & 0x6u) != 0x6u) return f;  // XMM and YMM state
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return f;
    const auto bit = [&](int i) { return ((ebx >> i) & 1u) != 0; };
    f.avx2_fma_f16c = f16c && fma && bit(5);
    f.avx512f = (xcr0 & 0xE0u) == 0xE0u && bit(16);  // mask, upper ZMM and ZMM16-31 state
    f.avx512_dq_bw_vl = f.avx512f && bit(17) && bit(30) && bit(31);
    f.avx512_vnni = f.avx512f && ((ecx >> 11) & 1u);
    if (__get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) != 0) {
        f.avx_vnni = f.avx2_fma_f16c && ((eax >> 4) & 1u);
        f.avx512_bf16 = f.avx512f && ((eax >> 5) & 1u);
    }
#endif
    return f;
}

// The active path's index in kTables; -1 until the first kernel call decides.
std::atomic<int> g_path{-1};

const Table& table() {
    const int p = g_path.load(std::memory_order_relaxed);
    return *kTables[static_cast<size_t>(p >= 0 ? p : static_cast<int>(active_path()))];
}

}  // namespace

bool offers(const CpuFlags& have, const CpuFlags& need) {
    const auto has = [](bool h, bool n) { return h || !n; };
    return has(have.avx2_fma_f16c, need.avx2_fma_f16c) && has(have.avx512f, need.avx512f) &&
           has(have.avx512_dq_bw_vl, need.avx512_dq_bw_vl) && has(have.avx_vnni, need.avx_vnni) &&
           has(have.avx512_vnni, need.avx512_vnni) && has(have.avx512_bf16, need.avx512_bf16);
}

Path choose_path(const CpuFlags& flags, const char* limit) {
    size_t cap = kPaths - 1;
    if (limit != nullptr && *limit != '\0') {
        const std::string name(limit);
        std::string expected;
        for (cap = 0; cap < kPaths && name != kTables[cap]->name; ++cap)
            expected += std::string(cap == 0 ? "" : cap + 1 == kPaths ? " or " : ", ") + kTables[cap]->name;
        if (cap == kPaths)
            throw std::invalid_argument("LUMARO_WHISPER_KERNELS is '" + name + "'; expected " + expected);
    }
    for (; cap > 0; --cap)
        if (offers(flags, kTables[cap]->needs)) break;
    return static_cast<Path>(cap);
}

CpuFlags cpu_flags() {
    static const CpuFlags flags = probe_cpu();
    return flags;
}

bool cpu_runs(Path path) {
    const auto i = static_cast<size_t>(path);
    return i < kPaths && offers(cpu_flags(), kTables[i]->needs);
}

Path active_path() {
    int p = g_path.load();
    if (p < 0) {
        static const Path chosen = choose_path(cpu_flags(), std::getenv("LUMARO_WHISPER_KERNELS"));
        p = static_cast<int>(chosen);
        int expected = -1;
        if (!g_path.compare_exchange_strong(expected, p)) p = expected;
    }
    return static_cast<Path>(p);
}

void set_path(Path path) {
    if (!cpu_runs(path))
        throw std::invalid_argument(std::string("this CPU cannot run the ") + path_name(path) + " kernels");
    g_path.store(static_cast<int>(path));
}

const char* path_name(Path path) {
    const auto i = static_cast<size_t>(path);
    return i < kPaths ? kTables[i]->name : "?";
}

void matvec_f16(const uint16_t* w, int64_t cols, int64_t r_begin, int64_t r_end, const float* x, const float* bias,
                float* y) {
    table().matvec_f16(w, cols, r_begin, r_end, x, bias, y);
}

void matvec_f32(const float* w, int64_t cols, int64_t r_begin, int64_t r_end, const float* x, const float* bias,
                float* y) {
    const auto dot_fn = table().dot;
    for (int64_t r = r_begin; r < r_end; ++r) y[r] = dot_fn(w + r * cols, x, cols) + (bias ? bias[r] : 0.0f);
}

void matmul_f16_rows(const uint16_t* w, int64_t cols, int64_t r_begin, int64_t r_end, const float* x, int64_t n_x,
                     const float* bias, float* y, int64_t ldy) {
    const Table& t = table();
    // A vector load that straddles two cache lines costs two loads, and every vector is loaded once
    // for each weight row: a misaligned x is copied to a cache-line-aligned buffer first.
    thread_local std::vector<float> aligned;
    if (t.lanes > 1 && cols % 16 == 0 && reinterpret_cast<uintptr_t>(x) % 64 != 0) {
        aligned.resize(static_cast<size_t>(n_x * cols + 16));
        float* base = aligned.data();
        base += (16 - (reinterpret_cast<uintptr_t>(base) / sizeof(float)) % 16) % 16;
        std::copy_n(x, n_x * cols, base);
        x = base;
    }
    t.matmul_f16_rows(w, cols, r_begin, r_end, x, n_x, bias, y, ldy);
}

void attention_scores_rows(const float* q, int64_t ldq, const float* kt, int64_t dh, int64_t T, int64_t n, float* sc) {
    table().attention_scores_rows(q, ldq, kt, dh, T, n, sc);
}

void attention_values_rows(const float* sc, const float* vt, int64_t dh, int64_t T, int64_t n, float* out,
                           int64_t ldo) {
    table().attention_values_rows(sc, vt, dh, T, n, out, ldo);
}

void attention_gather(const float* q, const float* k, const float* v, const int32_t* rows, int64_t stride, int64_t dh,
                      int64_t n, float* sc, float* out) {
    table().attention_gather(q, k, v, rows, stride, dh, n, sc, out);
}

void f16_to_f32(const uint16_t* src, float* dst, size_t n) { table().f16_to_f32(src, dst, n); }

void layer_norm(const float* x, int64_t width, int64_t r_begin, int64_t r_end, const float* gamma, const float* beta,
                float* y) {
    table().layer_norm(x, width, r_begin, r_end, gamma, beta, y);
}

void gelu(float* x, size_t n) { table().gelu(x, n); }

void softmax(float* x, int64_t n) { table().softmax(x, n); }

float log_sum_exp(const float* x, int64_t n) {
    float mx = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < n; ++i) mx = std::max(mx, x[i]);
    if (mx == -std::numeric_limits<float>::infinity()) return mx;
    return static_cast<float>(mx + std::log(table().sum_exp(x, n, mx)));
}

void add(float* y, const float* x, size_t n) { table().add(y, x, n); }

float dot(const float* a, const float* b, int64_t n) { return table().dot(a, b, n); }

void axpy(float* y, const float* x, float a, int64_t n) { table().axpy(y, x, a, n); }

}  // namespace lumaro::whisper::kernels

namespace lumaro::whisper::kernels {

namespace {

PackedView view(const PackedWeights& w) {
    return {w.precision, w.rows, w.cols, w.data.data(), w.scale.data(), w.sums.data()};
}

// Ties to even, as the hardware's conversions round.
uint16_t to_bfloat16(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    return static_cast<uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}

}  // namespace

PackedWeights pack_weights(Precision precision, const uint16_t* w_f16, const float* w_f32, int64_t rows, int64_t cols) {
    if (precision == Precision::float32) throw std::invalid_argument("pack_weights: float32 is not packed");
    const int64_t g = packed_group(precision);
    if (cols % g != 0)
        throw std::invalid_argument("pack_weights: " + std::to_string(cols) + " columns are not a multiple of " +
                                    std::to_string(g));
    PackedWeights p;
    p.precision = precision;
    p.rows = rows;
    p.cols = cols;
    const int64_t padded = p.panels() * 16, chunks = cols / g;
    p.data.assign(static_cast<size_t>(p.panels() * chunks * 64), 0);
    p.scale.assign(static_cast<size_t>(padded), 0.0f);
    p.sums.assign(static_cast<size_t>(padded), 0);
    std::vector<float> row(static_cast<size_t>(cols));
    for (int64_t r = 0; r < rows; ++r) {
        if (w_f16)
            f16_to_f32(w_f16 + r * cols, row.data(), row.size());
        else
            std::copy_n(w_f32 + r * cols, cols, row.data());
        // Byte k of channel r's lane in chunk j: input j * g + k / element size.
        uint8_t* lane = p.data.data() + (r / 16) * chunks * 64 + (r % 16) * 4;
        if (precision == Precision::bfloat16) {
            for (int64_t c = 0; c < cols; ++c) {
                const uint16_t b = to_bfloat16(row[static_cast<size_t>(c)]);
                std::memcpy(lane + (c / 2) * 64 + (c % 2) * 2, &b, 2);
            }
            continue;
        }
        float mx = 0.0f;
        for (float v : row) mx = std::max(mx, std::fabs(v));
        const float inv = mx > 0.0f ? 127.0f / mx : 0.0f;
        p.scale[static_cast<size_t>(r)] = mx / 127.0f;
        int32_t sum = 0;
        for (int64_t c = 0; c < cols; ++c) {
            const auto q =
                static_cast<int8_t>(std::clamp(std::nearbyint(row[static_cast<size_t>(c)] * inv), -127.0f, 127.0f));
            sum += q;
            lane[(c / 4) * 64 + c % 4] = static_cast<uint8_t>(q);
        }
        p.sums[static_cast<size_t>(r)] = sum;
    }
    return p;
}

void unpack_row(const PackedWeights& w, int64_t r, float* out) {
    const int64_t g = packed_group(w.precision), chunks = w.cols / g;
    const uint8_t* lane = w.data.data() + (r / 16) * chunks * 64 + (r % 16) * 4;
    for (int64_t c = 0; c < w.cols; ++c) {
        if (w.precision == Precision::int8) {
            out[c] =
                static_cast<float>(static_cast<int8_t>(lane[(c / 4) * 64 + c % 4])) * w.scale[static_cast<size_t>(r)];
        } else {
            uint16_t b;
            std::memcpy(&b, lane + (c / 2) * 64 + (c % 2) * 2, 2);
            const uint32_t bits = static_cast<uint32_t>(b) << 16;
            std::memcpy(out + c, &bits, sizeof(float));
        }
    }
}

void pack_rows(Precision precision, const float* x, int64_t cols, int64_t r_begin, int64_t r_end, uint8_t* out,
               float* scale) {
    table().pack_rows(precision, x, cols, r_begin, r_end, out, scale);
}

void packed_product(const PackedWeights& w, const uint8_t* x, const float* x_scale, int64_t i_begin, int64_t i_end,
                    int64_t p_begin, int64_t p_end, const float* bias, float* y, int64_t ldy, int64_t cs,
                    bool accumulate) {
    table().packed_product(view(w), x, x_scale, i_begin, i_end, p_begin, p_end, bias, y, ldy, cs, accumulate);
}

}  // namespace lumaro::whisper::kernels
