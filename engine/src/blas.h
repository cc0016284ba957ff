#pragma once
// The one place that calls OpenBLAS. Every matrix here is row-major; the comments above each call
// in blas.cpp give the (major, minor) mapping that cblas sees.
#include <cstddef>

namespace lumaro::whisper::blas {

// OpenBLAS picks its kernels when the library loads, from OPENBLAS_CORETYPE or its own CPU
// detection; Debian's 0.3.21 takes some AVX-512 CPUs of other vendors for Haswell and leaves the
// wider kernels unused, and others for newer cores whose AVX-512 kernels it then runs whatever our
// own kernels are capped at. Returns the core type to ask for on this CPU ("SkylakeX" where AVX-512
// is allowed, "Haswell" where it is not), or nullptr where its own choice is right.
const char* preferred_core_type(bool allow_avx512);

// The kernels OpenBLAS runs in this process ("Haswell", "SkylakeX", ...).
const char* core_name();

// OpenBLAS keeps one process-wide pool of its own. We run it single-threaded and split products
// across our ThreadPool instead: our jobs hand their chunks to whichever thread is free, where
// OpenBLAS's threads wait for each other, so a core taken by another process would stall both.
// Every call below makes sure of this first (once per process).
void ensure_single_threaded();

// C (m,n) = alpha * A (m,k) @ B (n,k)^T + beta * C.   lda/ldb/ldc are row strides in floats.
void gemm_nt(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta, float* c,
             int ldc);

// C (m,n) = alpha * A (m,k) @ B (k,n) + beta * C.
void gemm_nn(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta, float* c,
             int ldc);

}  // namespace lumaro::whisper::blas
