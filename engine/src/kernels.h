#pragma once
// Element-wise and matrix-vector kernels of the forward pass, fp32 compute. Each is written once
// (kernels/path.cpp) over a small vector type and built once per instruction set; one table of
// them is chosen at run time (the build stays portable). Matrices are row-major; a weight matrix is
// (out, in) as PyTorch's Linear stores it.
#include <cstddef>
#include <cstdint>

namespace lumaro::whisper::kernels {

// The instruction sets the kernels can use, widest last; each has a vector header
// kernels/vec_<name>.h and a build line in engine/CMakeLists.txt. Every path gives the same results
// within the fixtures' tolerances (float32 accumulation throughout); the wider ones are faster.
enum class Path { plain, avx2, avx512, widest = avx512 };

// What the CPU offers (and the OS saves the registers of), from one probe.
struct CpuFlags {
    bool avx2_fma_f16c = false;    // AVX2, FMA and F16C with the YMM registers
    bool avx512f = false;          // AVX-512F with the ZMM and mask registers
    bool avx512_dq_bw_vl = false;  // and AVX-512 DQ, BW and VL
};

// The widest path the flags allow, no wider than limit names: "plain", "avx2" or "avx512"
// (the LUMARO_WHISPER_KERNELS environment variable; null or empty: no limit). Throws
// std::invalid_argument for any other name.
Path choose_path(const CpuFlags& flags, const char* limit);

// This CPU's flags, read once.
CpuFlags cpu_flags();

// The path every kernel call takes: choose_path(cpu_flags(), getenv("LUMARO_WHISPER_KERNELS")) on
// first use. set_path switches it (tests compare the paths); it throws std::invalid_argument for a
// path this CPU lacks.
Path active_path();
void set_path(Path path);
const char* path_name(Path path);

// y[r] = W[r,:] . x (+ bias[r]) for rows [r_begin, r_end) of W (rows, cols), float16 or float32 W.
void matvec_f16(const uint16_t* w, int64_t cols, int64_t r_begin, int64_t r_end, const float* x, const float* bias,
                float* y);
void matvec_f32(const float* w, int64_t cols, int64_t r_begin, int64_t r_end, const float* x, const float* bias,
                float* y);

// The same for n_x vectors at once (x is (n_x, cols), y is (n_x, rows) with row stride ldy): each
// weight row is read once for all of them.
void matmul_f16_rows(const uint16_t* w, int64_t cols, int64_t r_begin, int64_t r_end, const float* x, int64_t n_x,
                     const float* bias, float* y, int64_t ldy);

// Attention of n query rows (row stride ldq, already scaled) over keys stored transposed, kt
// (dh, T): sc (n, T) = q kt. And the weighted values: out[i][d] = sc[i] . vt[d] (row stride ldo).
void attention_scores_rows(const float* q, int64_t ldq, const float* kt, int64_t dh, int64_t T, int64_t n, float* sc);
void attention_values_rows(const float* sc, const float* vt, int64_t dh, int64_t T, int64_t n, float* out, int64_t ldo);

// One query row (already scaled) over n keys and values gathered by index: key j at
// k + rows[j] * stride, value j at v + rows[j] * stride, dh values each (rows null: row j is j).
// sc: n floats of scratch; out: dh values.
void attention_gather(const float* q, const float* k, const float* v, const int32_t* rows, int64_t stride, int64_t dh,
                      int64_t n, float* sc, float* out);

// dst = float(src) for n values, bit for bit as fp16_to_fp32 on every path.
void f16_to_f32(const uint16_t* src, float* dst, size_t n);

// torch.nn.LayerNorm over the last dimension (eps 1e-5): rows [r_begin, r_end) of x (n, width).
void layer_norm(const float* x, int64_t width, int64_t r_begin, int64_t r_end, const float* gamma, const float* beta,
                float* y);

// x = gelu(x) with the exact erf form that torch's F.gelu uses by default.
void gelu(float* x, size_t n);

// In-place softmax of one row; -inf entries give 0.
void softmax(float* x, int64_t n);

// log(sum(exp(x))) over n values; -inf entries count as 0, and all -inf gives -inf.
float log_sum_exp(const float* x, int64_t n);

// y += x
void add(float* y, const float* x, size_t n);
// Dot product of two fp32 vectors.
float dot(const float* a, const float* b, int64_t n);
// y += a * x
void axpy(float* y, const float* x, float a, int64_t n);

}  // namespace lumaro::whisper::kernels
