#pragma once
// Element-wise and matrix-vector kernels of the forward pass, fp32 compute (and the int8 and bfloat16
// products of packed weights). Each is written once
// (kernels/path.cpp) over a small vector type and built once per instruction set; one table of
// them is chosen at run time (the build stays portable). Matrices are row-major; a weight matrix is
// (out, in) as PyTorch's Linear stores it.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumaro::whisper::kernels {

// The instruction sets the kernels can use, widest last; each has a vector header
// kernels/vec_<name>.h and a build line in engine/CMakeLists.txt. Every path gives the same results
// within the fixtures' tolerances (float32 accumulation throughout); the wider ones are faster.
// The avx_vnni and avx512_* paths differ from their base set only in the low-precision products.
enum class Path { plain, avx2, avx_vnni, avx512, avx512_vnni, avx512_bf16, widest = avx512_bf16 };

// What the CPU offers (and the OS saves the registers of), from one probe.
struct CpuFlags {
    bool avx2_fma_f16c = false;    // AVX2, FMA and F16C with the YMM registers
    bool avx512f = false;          // AVX-512F with the ZMM and mask registers
    bool avx512_dq_bw_vl = false;  // and AVX-512 DQ, BW and VL
    bool avx_vnni = false;         // AVX-VNNI (vpdpbusd on YMM registers, VEX encoded)
    bool avx512_vnni = false;      // AVX512_VNNI with the ZMM registers
    bool avx512_bf16 = false;      // AVX512_BF16 with the ZMM registers
};

// Whether a CPU with have can run what needs asks for.
bool offers(const CpuFlags& have, const CpuFlags& need);

// The widest path the flags allow, no wider than limit names (a path's name: "plain", "avx2", …;
// the LUMARO_WHISPER_KERNELS environment variable; null or empty: no limit). Throws
// std::invalid_argument for any other name.
Path choose_path(const CpuFlags& flags, const char* limit);

// This CPU's flags, read once.
CpuFlags cpu_flags();
// Whether this CPU runs the path's kernels (the paths are not nested: AVX-VNNI comes without
// AVX-512 on some CPUs, AVX-512 without AVX-VNNI on others).
bool cpu_runs(Path path);

// The path every kernel call takes: choose_path(cpu_flags(), getenv("LUMARO_WHISPER_KERNELS")) on
// first use. set_path switches it (tests compare the paths); it throws std::invalid_argument for a
// path this CPU lacks.
Path active_path();
void set_path(Path path);
const char* path_name(Path path);

// ---- low-precision products ----------------------------------------------------------------------

// What the products of a weight matrix are computed in. float32 is the reference.
enum class Precision : uint8_t { float32, int8, bfloat16 };

// A weight matrix (rows, cols) packed for low-precision products. Rows (output channels) go in panels
// of 16, each panel cols / G chunks of 64 bytes: channel r of the panel holds its G consecutive inputs
// in bytes [4r, 4r + 4) of a chunk, one 32-bit lane as vpdpbusd (G = 4 int8) and vdpbf16ps (G = 2
// bfloat16) take them. int8 is symmetric per channel: w[r][c] ~ q[r][c] * scale[r], with sums[r] the
// sum of q[r][:] (inputs are stored offset by 128). scale and sums are padded to whole panels.
struct PackedWeights {
    Precision precision = Precision::float32;
    int64_t rows = 0, cols = 0;
    std::vector<uint8_t> data;
    std::vector<float> scale;
    std::vector<int32_t> sums;
    int64_t panels() const { return (rows + 15) / 16; }
    size_t bytes() const { return data.size() + scale.size() * sizeof(float) + sums.size() * sizeof(int32_t); }
};

// What the kernel builds read of a PackedWeights: plain pointers, so that no library code is compiled
// with a path's flags.
struct PackedView {
    Precision precision;
    int64_t rows, cols;
    const uint8_t* data;
    const float* scale;
    const int32_t* sums;
};

// The inputs one chunk of a panel covers: 4 (int8) or 2 (bfloat16). cols must be a multiple of it.
constexpr int64_t packed_group(Precision p) { return p == Precision::int8 ? 4 : 2; }
// Bytes of one row of inputs packed by pack_rows: cols (int8) or 2 cols (bfloat16).
constexpr int64_t packed_row_bytes(Precision p, int64_t cols) { return p == Precision::int8 ? cols : 2 * cols; }

// Packs w (float16 or float32, rows x cols row-major) for products in precision (int8 or bfloat16).
PackedWeights pack_weights(Precision precision, const uint16_t* w_f16, const float* w_f32, int64_t rows, int64_t cols);
// Row r of the packed matrix back as floats (cols values), as the products see it.
void unpack_row(const PackedWeights& w, int64_t r, float* out);

// Rows [r_begin, r_end) of x (n, cols) as products in precision take them: int8 per row, symmetric
// (x ~ (q - 128) * scale[r], q unsigned), or rounded to bfloat16 (scale unused). Row r lands at
// out + r * packed_row_bytes(precision, cols).
void pack_rows(Precision precision, const float* x, int64_t cols, int64_t r_begin, int64_t r_end, uint8_t* out,
               float* scale);

// y[i * ldy + c * cs] (=, or += with accumulate) x[i] . w[c] + bias[c] for rows [i_begin, i_end) of
// the packed inputs (pack_rows) and the channels of panels [p_begin, p_end).
void packed_product(const PackedWeights& w, const uint8_t* x, const float* x_scale, int64_t i_begin, int64_t i_end,
                    int64_t p_begin, int64_t p_end, const float* bias, float* y, int64_t ldy, int64_t cs,
                    bool accumulate);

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
