#include "layers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "blas.h"
#include "kernels.h"

namespace lumaro::whisper {

namespace {
// Below this many rows the matrix-vector kernels win: they read the half-precision weights once.
constexpr int64_t kGemmMinRows = 8;
// 256 rows x 1500 keys of scores: 1.5 MB, about what stays in a core's L2 next to the operands.
constexpr int64_t kAttentionBlockRows = 256;
}  // namespace

void weight_forward(const Weight& w, const float* bias, const float* x, int64_t n, float* y, ThreadPool& pool,
                    WeightScratch& scratch) {
  const int64_t rows = w.rows, cols = w.cols;
  if (n < kGemmMinRows) {
    if (w.dtype == DType::f16) {
      if (n == 1) {
        pool.parallel_for(rows, 64, [&](int64_t b, int64_t e) { kernels::matvec_f16(w.f16(), cols, b, e, x, bias, y); });
      } else {
        pool.parallel_for(rows, 64, [&](int64_t b, int64_t e) {
          kernels::matmul_f16_rows(w.f16(), cols, b, e, x, n, bias, y, rows);
        });
      }
    } else {
      for (int64_t i = 0; i < n; ++i) {
        pool.parallel_for(rows, 64, [&](int64_t b, int64_t e) {
          kernels::matvec_f32(w.f32(), cols, b, e, x + i * cols, bias, y + i * rows);
        });
      }
    }
    return;
  }
  const float* wf = nullptr;
  if (w.dtype == DType::f16) {
    scratch.buffer.resize(static_cast<size_t>(rows * cols));
    float* dst = scratch.buffer.data();
    pool.parallel_for(rows, 16, [&](int64_t b, int64_t e) {
      kernels::f16_to_f32(w.f16() + b * cols, dst + b * cols, static_cast<size_t>((e - b) * cols));
    });
    wf = dst;
  } else {
    wf = w.f32();
  }
  // y (n, rows) = x (n, cols) @ wf (rows, cols)^T
  blas::gemm_nt(static_cast<int>(n), static_cast<int>(rows), static_cast<int>(cols), 1.0f, x,
                static_cast<int>(cols), wf, static_cast<int>(cols), 0.0f, y, static_cast<int>(rows));
  if (bias) {
    pool.parallel_for(n, 16, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) kernels::add(y + i * rows, bias, static_cast<size_t>(rows));
    });
  }
}

void weight_forward_transposed(const Weight& w, const float* bias, const float* x, int64_t n, float* yt,
                               ThreadPool& pool, WeightScratch& scratch) {
  const int64_t rows = w.rows, cols = w.cols;
  const float* wf = nullptr;
  if (w.dtype == DType::f16) {
    scratch.buffer.resize(static_cast<size_t>(rows * cols));
    float* dst = scratch.buffer.data();
    pool.parallel_for(rows, 16, [&](int64_t b, int64_t e) {
      kernels::f16_to_f32(w.f16() + b * cols, dst + b * cols, static_cast<size_t>((e - b) * cols));
    });
    wf = dst;
  } else {
    wf = w.f32();
  }
  // yt (rows, n) = wf (rows, cols) @ x (n, cols)^T
  blas::gemm_nt(static_cast<int>(rows), static_cast<int>(n), static_cast<int>(cols), 1.0f, wf, static_cast<int>(cols),
                x, static_cast<int>(cols), 0.0f, yt, static_cast<int>(n));
  if (bias) {
    pool.parallel_for(rows, 16, [&](int64_t b, int64_t e) {
      for (int64_t r = b; r < e; ++r) {
        float* row = yt + r * n;
        for (int64_t i = 0; i < n; ++i) row[i] += bias[r];
      }
    });
  }
}

void attention_forward_transposed(const float* q, const float* kt, const float* vt, int64_t n, int64_t n_keys,
                                  int64_t n_state, int64_t n_head, float* out, ThreadPool& pool,
                                  AttentionScratch& scratch) {
  const int64_t dh = n_state / n_head;
  const float s = 1.0f / std::sqrt(static_cast<float>(dh));
  if (n < kGemmMinRows) {
    scratch.scores.resize(static_cast<size_t>(pool.size() * n_keys));
    const int64_t tasks = n * n_head;
    pool.parallel_for_indexed(tasks, 1, [&](int64_t begin, int64_t end, int t) {
      float* sc = scratch.scores.data() + t * n_keys;
      for (int64_t task = begin; task < end; ++task) {
        const int64_t i = task / n_head, h = task % n_head;
        const float* qi = q + i * n_state + h * dh;
        // scores (n_keys) = sum_d q[d] * kt[d, :] * s
        std::fill(sc, sc + n_keys, 0.0f);
        for (int64_t d = 0; d < dh; ++d) kernels::axpy(sc, kt + (h * dh + d) * n_keys, qi[d] * s, n_keys);
        kernels::softmax(sc, n_keys);
        float* o = out + i * n_state + h * dh;
        for (int64_t d = 0; d < dh; ++d) o[d] = kernels::dot(sc, vt + (h * dh + d) * n_keys, n_keys);
      }
    });
    return;
  }
  scratch.scores.resize(static_cast<size_t>(n * n_keys));
  float* sc = scratch.scores.data();
  for (int64_t h = 0; h < n_head; ++h) {
    // scores (n, n_keys) = q_h (n, dh; row stride n_state) @ kt_h (dh, n_keys) * s
    blas::gemm_nn(static_cast<int>(n), static_cast<int>(n_keys), static_cast<int>(dh), s, q + h * dh,
                  static_cast<int>(n_state), kt + h * dh * n_keys, static_cast<int>(n_keys), 0.0f, sc,
                  static_cast<int>(n_keys));
    pool.parallel_for(n, 4, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) kernels::softmax(sc + i * n_keys, n_keys);
    });
    // out_h (n, dh; row stride n_state) = scores (n, n_keys) @ vt_h (dh, n_keys)^T
    blas::gemm_nt(static_cast<int>(n), static_cast<int>(dh), static_cast<int>(n_keys), 1.0f, sc,
                  static_cast<int>(n_keys), vt + h * dh * n_keys, static_cast<int>(n_keys), 0.0f, out + h * dh,
                  static_cast<int>(n_state));
  }
}

void linear_forward(const Linear& layer, const float* x, int64_t n, float* y, ThreadPool& pool,
                    WeightScratch& scratch) {
  weight_forward(layer.w, layer.b.empty() ? nullptr : layer.b.data(), x, n, y, pool, scratch);
}

void layer_norm_forward(const LayerNorm& ln, const float* x, int64_t n, int64_t width, float* y, ThreadPool& pool) {
  pool.parallel_for(n, 8, [&](int64_t b, int64_t e) {
    kernels::layer_norm(x, width, b, e, ln.gamma.data(), ln.beta.data(), y);
  });
}

void attention_forward(const float* q, const float* k, const float* v, int64_t n, int64_t n_keys,
                       int64_t n_state, int64_t n_head, bool causal, int64_t first_query_pos, float* out,
                       ThreadPool& pool, AttentionScratch& scratch) {
  const int64_t dh = n_state / n_head;
  const float s = 1.0f / std::sqrt(static_cast<float>(dh));
  if (n < kGemmMinRows) {
    // One query row per (row, head) task: dot products and weighted sums on the pool.
    scratch.scores.resize(static_cast<size_t>(pool.size() * n_keys));
    const int64_t tasks = n * n_head;
    pool.parallel_for_indexed(tasks, 1, [&](int64_t begin, int64_t end, int t) {
      float* sc = scratch.scores.data() + t * n_keys;
      for (int64_t task = begin; task < end; ++task) {
        const int64_t i = task / n_head, h = task % n_head;
        const int64_t len = causal ? std::min(n_keys, first_query_pos + i + 1) : n_keys;
        const float* qi = q + i * n_state + h * dh;
        for (int64_t j = 0; j < len; ++j) sc[j] = kernels::dot(qi, k + j * n_state + h * dh, dh) * s;
        kernels::softmax(sc, len);
        float* o = out + i * n_state + h * dh;
        std::fill(o, o + dh, 0.0f);
        for (int64_t j = 0; j < len; ++j) kernels::axpy(o, v + j * n_state + h * dh, sc[j], dh);
      }
    });
    return;
  }
  // Query rows go in blocks, so a block's scores stay in cache between the two products and the
  // softmax instead of streaming a (n, n_keys) matrix through memory three times.
  const int64_t block = std::min<int64_t>(n, kAttentionBlockRows);
  scratch.scores.resize(static_cast<size_t>(block * n_keys));
  float* sc = scratch.scores.data();
  for (int64_t h = 0; h < n_head; ++h) {
    for (int64_t r0 = 0; r0 < n; r0 += block) {
      const int64_t rows = std::min(block, n - r0);
      // scores (rows, n_keys) = q_h (rows, dh) @ k_h (n_keys, dh)^T * s, both read with row stride n_state
      blas::gemm_nt(static_cast<int>(rows), static_cast<int>(n_keys), static_cast<int>(dh), s,
                    q + r0 * n_state + h * dh, static_cast<int>(n_state), k + h * dh, static_cast<int>(n_state), 0.0f,
                    sc, static_cast<int>(n_keys));
      pool.parallel_for(rows, 4, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
          float* row = sc + i * n_keys;
          if (causal) {
            const int64_t len = std::min(n_keys, first_query_pos + r0 + i + 1);
            std::fill(row + len, row + n_keys, -std::numeric_limits<float>::infinity());
          }
          kernels::softmax(row, n_keys);
        }
      });
      // out_h (rows, dh) = scores (rows, n_keys) @ v_h (n_keys, dh)
      blas::gemm_nn(static_cast<int>(rows), static_cast<int>(dh), static_cast<int>(n_keys), 1.0f, sc,
                    static_cast<int>(n_keys), v + h * dh, static_cast<int>(n_state), 0.0f,
                    out + r0 * n_state + h * dh, static_cast<int>(n_state));
    }
  }
}

}  // namespace lumaro::whisper
