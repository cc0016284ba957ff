#pragma once
// What each kernel path's build offers: one table of its kernels, constant data that is read, not
// run, before the CPU is known to have the path's instructions.
#include <cstddef>
#include <cstdint>

#include "kernels.h"

namespace lumaro::whisper::kernels {

struct Table {
    const char* name;
    CpuFlags needs;  // what the CPU must offer to run any of it
    int lanes;
    void (*matvec_f16)(const uint16_t* w, int64_t cols, int64_t r_begin, int64_t r_end, const float* x,
                       const float* bias, float* y);
    void (*matmul_f16_rows)(const uint16_t* w, int64_t cols, int64_t r_begin, int64_t r_end, const float* x,
                            int64_t n_x, const float* bias, float* y, int64_t ldy);
    void (*attention_scores_rows)(const float* q, int64_t ldq, const float* kt, int64_t dh, int64_t T, int64_t n,
                                  float* sc);
    void (*attention_values_rows)(const float* sc, const float* vt, int64_t dh, int64_t T, int64_t n, float* out,
                                  int64_t ldo);
    void (*attention_gather)(const float* q, const float* k, const float* v, const int32_t* rows, int64_t stride,
                             int64_t dh, int64_t n, float* sc, float* out);
    void (*f16_to_f32)(const uint16_t* src, float* dst, size_t n);
    void (*layer_norm)(const float* x, int64_t width, int64_t r_begin, int64_t r_end, const float* gamma,
                       const float* beta, float* y);
    void (*gelu)(float* x, size_t n);
    void (*softmax)(float* x, int64_t n);
    // sum(exp(x - max)) in double, -inf entries counting 0.
    double (*sum_exp)(const float* x, int64_t n, float max);
    void (*add)(float* y, const float* x, size_t n);
    float (*dot)(const float* a, const float* b, int64_t n);
    void (*axpy)(float* y, const float* x, float a, int64_t n);
    void (*pack_rows)(Precision precision, const float* x, int64_t cols, int64_t r_begin, int64_t r_end, uint8_t* out,
                      float* scale);
    void (*packed_product)(const PackedView& w, const uint8_t* x, const float* x_scale, int64_t i_begin, int64_t i_end,
                           int64_t p_begin, int64_t p_end, const float* bias, float* y, int64_t ldy, int64_t cs,
                           bool accumulate);
};

// Defined by the build of kernels/path.cpp for that path (engine/CMakeLists.txt, lumaro_kernel_path).
template <Path P>
struct PathTable {
    static const Table table;
};

}  // namespace lumaro::whisper::kernels
