#include "blas.h"

#include <cblas.h>

#include <cassert>
#include <mutex>

#include "kernels.h"

namespace lumaro::whisper::blas {

const char* preferred_core_type(bool allow_avx512) {
    const kernels::CpuFlags cpu = kernels::cpu_flags();
    if (!cpu.avx512f) return nullptr;
    if (!allow_avx512) return "Haswell";
    return cpu.avx512_dq_bw_vl ? "SkylakeX" : nullptr;
}

const char* core_name() { return openblas_get_corename(); }

void ensure_single_threaded() {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

void gemm_nt(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta, float* c,
             int ldc) {
    assert(lda >= k && ldb >= k && ldc >= n);
    ensure_single_threaded();
    // (row, col) = (major, minor): A is (m major, k minor), B is (n major, k minor) read transposed,
    // C is (m major, n minor).
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void gemm_nn(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta, float* c,
             int ldc) {
    assert(lda >= k && ldb >= n && ldc >= n);
    ensure_single_threaded();
    // A is (m major, k minor), B is (k major, n minor), C is (m major, n minor).
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

}  // namespace lumaro::whisper::blas
