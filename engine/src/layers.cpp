#include "layers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "blas.h"
#include "kernels.h"

namespace lumaro::whisper {

namespace {
// Below this many rows the matrix-vector kernels win: they read the half-precision weights once.
// Eight windows decoded side by side are still a few rows: converting every weight for them cost
// more than their product.
constexpr int64_t kGemmMinRows = 9;
// 256 rows x 1500 keys of scores: 1.5 MB, about what stays in a core's L2 next to the operands.
constexpr int64_t kAttentionBlockRows = 256;

// Rows a thread for a split matrix product: one block a thread (each block repacks the shared
// operand, so more blocks would cost more than they balance).
int64_t split_rows(int64_t n, const ThreadPool& pool) {
    return std::max<int64_t>(16, (n + pool.size() - 1) / pool.size());
}

// Rows a chunk for one vector's product of a float16 matrix (rows, cols). Each chunk starts a stream
// the prefetchers must pick up again: up to 2 MiB (a decoder layer's product of tiny or base, a few
// microseconds) one chunk a thread streamed 3-15 % faster than two. Larger products keep two chunks a
// thread, so a thread slowed by a busy neighbour leaves the other a chunk to take over.
int64_t matvec_chunk(int64_t rows, int64_t cols, const ThreadPool& pool) {
    const int64_t per_thread = rows * cols * 2 <= (int64_t{2} << 20) ? 1 : 2;
    return std::max<int64_t>(64, rows / (per_thread * pool.size()));
}

// The weights as fp32 for a matrix product: half precision is widened into the
// reused scratch buffer, single precision is used where it lies.
const float* fp32_weights(const Weight& w, ThreadPool& pool, WeightScratch& scratch) {
    if (w.dtype != DType::f16) return w.f32();
    const int64_t rows = w.rows, cols = w.cols;
    scratch.buffer.resize(static_cast<size_t>(rows * cols));
    float* dst = scratch.buffer.data();
    pool.parallel_for(rows, 16, [&](int64_t b, int64_t e) {
        kernels::f16_to_f32(w.f16() + b * cols, dst + b * cols, static_cast<size_t>((e - b) * cols));
    });
    return dst;
}

// Rows a task for the low-precision products of many rows: small blocks balance the threads, and the
// packed operand (the weights) is not repacked for each.
constexpr int64_t kPackedBlockRows = 48;

// y[i * ldy + c * cs] (=, or += with accumulate) act(x[i] . w[c] + bias[c]) through the weights'
// packed copy, each row of x quantized (or rounded) first: many rows go a block of rows a task, a
// few a block of channels a task. act needs the plain layout (cs 1, ldy the channel count).
void packed_forward(const kernels::PackedWeights& w, const float* bias, const float* x, int64_t n, float* y,
                    int64_t ldy, int64_t cs, bool accumulate, Activation act, ThreadPool& pool,
                    WeightScratch& scratch) {
    const int64_t row_bytes = kernels::packed_row_bytes(w.precision, w.cols), panels = w.panels();
    scratch.packed_rows.resize(static_cast<size_t>(n * row_bytes));
    scratch.row_scales.resize(static_cast<size_t>(n));
    uint8_t* xq = scratch.packed_rows.data();
    float* xs = scratch.row_scales.data();
    if (n >= kGemmMinRows) {
        pool.parallel_for(n, kPackedBlockRows, [&](int64_t b, int64_t e) {
            kernels::pack_rows(w.precision, x, w.cols, b, e, xq, xs);
            kernels::packed_product(w, xq, xs, b, e, 0, panels, bias, y, ldy, cs, accumulate);
            if (act == Activation::gelu)
                for (int64_t i = b; i < e; ++i) kernels::gelu(y + i * ldy, static_cast<size_t>(w.rows));
        });
        return;
    }
    kernels::pack_rows(w.precision, x, w.cols, 0, n, xq, xs);
    // Two blocks of channels a thread, as the float16 products take them.
    pool.parallel_for(panels, std::max<int64_t>(4, panels / (2 * pool.size())), [&](int64_t b, int64_t e) {
        kernels::packed_product(w, xq, xs, 0, n, b, e, bias, y, ldy, cs, accumulate);
    });
    if (act == Activation::gelu)
        pool.parallel_for(n * w.rows, 4096,
                          [&](int64_t b, int64_t e) { kernels::gelu(y + b, static_cast<size_t>(e - b)); });
}
}  // namespace

void weight_forward(const Weight& w, const float* bias, const float* x, int64_t n, float* y, ThreadPool& pool,
                    WeightScratch& scratch, Activation act) {
    const int64_t rows = w.rows, cols = w.cols;
    if (w.packed) return packed_forward(*w.packed, bias, x, n, y, rows, 1, false, act, pool, scratch);
    if (n < kGemmMinRows && act != Activation::none) {
        weight_forward(w, bias, x, n, y, pool, scratch);
        if (act == Activation::gelu)
            pool.parallel_for(n * rows, 4096,
                              [&](int64_t b, int64_t e) { kernels::gelu(y + b, static_cast<size_t>(e - b)); });
        return;
    }
    if (n < kGemmMinRows) {
        if (w.dtype == DType::f16) {
            if (n == 1) {
                pool.parallel_for(rows, matvec_chunk(rows, cols, pool),
                                  [&](int64_t b, int64_t e) { kernels::matvec_f16(w.f16(), cols, b, e, x, bias, y); });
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
    const float* wf = fp32_weights(w, pool, scratch);
    // Each thread takes a block of x's rows, bias included: y[b:e] (e-b, rows) = x[b:e] (e-b, cols) @ wf^T.
    // OpenBLAS runs single-threaded inside; a block a thread keeps a busy core from stalling the other.
    pool.parallel_for(n, split_rows(n, pool), [&](int64_t b, int64_t e) {
        blas::gemm_nt(static_cast<int>(e - b), static_cast<int>(rows), static_cast<int>(cols), 1.0f, x + b * cols,
                      static_cast<int>(cols), wf, static_cast<int>(cols), 0.0f, y + b * rows, static_cast<int>(rows));
        for (int64_t i = b; i < e; ++i) {
            if (bias) kernels::add(y + i * rows, bias, static_cast<size_t>(rows));
            if (act == Activation::gelu) kernels::gelu(y + i * rows, static_cast<size_t>(rows));
        }
    });
}

void linear_forward_each(std::initializer_list<std::pair<const Linear*, float*>> outputs, const float* x, int64_t n,
                         ThreadPool& pool, WeightScratch& scratch) {
    const bool fused = n < kGemmMinRows && std::all_of(outputs.begin(), outputs.end(), [&](const auto& o) {
                           return o.first->w.dtype == DType::f16 && !o.first->w.packed;
                       });
    if (!fused) {
        for (const auto& [layer, y] : outputs) linear_forward(*layer, x, n, y, pool, scratch);
        return;
    }
    int64_t total = 0;
    for (const auto& o : outputs) total += o.first->w.rows;
    pool.parallel_for(total, matvec_chunk(total, outputs.begin()->first->w.cols, pool), [&](int64_t b, int64_t e) {
        int64_t first = 0;
        for (const auto& [layer, y] : outputs) {
            const int64_t rows = layer->w.rows, lo = std::max(b, first), hi = std::min(e, first + rows);
            const float* bias = layer->b.empty() ? nullptr : layer->b.data();
            if (lo < hi && n == 1)
                kernels::matvec_f16(layer->w.f16(), layer->w.cols, lo - first, hi - first, x, bias, y);
            else if (lo < hi)
                kernels::matmul_f16_rows(layer->w.f16(), layer->w.cols, lo - first, hi - first, x, n, bias, y, rows);
            first += rows;
        }
    });
}

void linear_forward_residual(const Linear& layer, const float* x, int64_t n, float* r, ThreadPool& pool,
                             WeightScratch& scratch, float* scratch_y) {
    const Weight& w = layer.w;
    const int64_t rows = w.rows, cols = w.cols;
    const float* bias = layer.b.empty() ? nullptr : layer.b.data();
    if (w.packed) return packed_forward(*w.packed, bias, x, n, r, rows, 1, true, Activation::none, pool, scratch);
    if (n < kGemmMinRows) {
        weight_forward(w, bias, x, n, scratch_y, pool, scratch);
        kernels::add(r, scratch_y, static_cast<size_t>(n * rows));
        return;
    }
    const float* wf = fp32_weights(w, pool, scratch);
    pool.parallel_for(n, split_rows(n, pool), [&](int64_t b, int64_t e) {
        blas::gemm_nt(static_cast<int>(e - b), static_cast<int>(rows), static_cast<int>(cols), 1.0f, x + b * cols,
                      static_cast<int>(cols), wf, static_cast<int>(cols), 1.0f, r + b * rows, static_cast<int>(rows));
        if (bias)
            for (int64_t i = b; i < e; ++i) kernels::add(r + i * rows, bias, static_cast<size_t>(rows));
    });
}

void weight_forward_transposed(const Weight& w, const float* bias, const float* x, int64_t n, float* yt,
                               ThreadPool& pool, WeightScratch& scratch) {
    const int64_t rows = w.rows, cols = w.cols;
    if (w.packed) return packed_forward(*w.packed, bias, x, n, yt, 1, n, false, Activation::none, pool, scratch);
    const float* wf = fp32_weights(w, pool, scratch);
    // yt[b:e] (e-b, n) = wf[b:e] (e-b, cols) @ x (n, cols)^T, a block of output channels a thread.
    pool.parallel_for(rows, split_rows(rows, pool), [&](int64_t b, int64_t e) {
        blas::gemm_nt(static_cast<int>(e - b), static_cast<int>(n), static_cast<int>(cols), 1.0f, wf + b * cols,
                      static_cast<int>(cols), x, static_cast<int>(cols), 0.0f, yt + b * n, static_cast<int>(n));
        if (bias)
            for (int64_t r = b; r < e; ++r) {
                float* row = yt + r * n;
                for (int64_t i = 0; i < n; ++i) row[i] += bias[r];
            }
    });
}

void attention_forward_transposed(const float* q, const float* kt, const float* vt, int64_t n, int64_t n_keys,
                                  int64_t n_state, int64_t n_head, float* out, ThreadPool& pool,
                                  AttentionScratch& scratch) {
    const int64_t dh = n_state / n_head;
    const float s = 1.0f / std::sqrt(static_cast<float>(dh));
    if (n < kGemmMinRows) {
        // One task a head for all the rows (a token, or a beam's tokens): the head's keys and values
        // are read once for all of them, and its scores summed in registers over the key rows, not
        // added into memory row by row, so the keys are the only stream.
        const int64_t stride = per_thread_floats(n * (n_keys + dh));
        scratch.scores.resize(static_cast<size_t>(pool.size() * stride));
        pool.parallel_for_indexed(n_head, 1, [&](int64_t begin, int64_t end, int t) {
            float* sc = scratch.scores.data() + t * stride;
            float* qs = sc + n * n_keys;
            for (int64_t h = begin; h < end; ++h) {
                for (int64_t i = 0; i < n; ++i)
                    for (int64_t d = 0; d < dh; ++d) qs[i * dh + d] = q[i * n_state + h * dh + d] * s;
                kernels::attention_scores_rows(qs, dh, kt + h * dh * n_keys, dh, n_keys, n, sc);
                for (int64_t i = 0; i < n; ++i) kernels::softmax(sc + i * n_keys, n_keys);
                kernels::attention_values_rows(sc, vt + h * dh * n_keys, dh, n_keys, n, out + h * dh, n_state);
            }
        });
        return;
    }
    const int64_t stride = per_thread_floats(n * n_keys);
    scratch.scores.resize(static_cast<size_t>(pool.size() * stride));
    pool.parallel_for_indexed(n_head, 1, [&](int64_t begin, int64_t end, int t) {
        float* sc = scratch.scores.data() + t * stride;
        for (int64_t h = begin; h < end; ++h) {
            // scores (n, n_keys) = q_h (n, dh; row stride n_state) @ kt_h (dh, n_keys) * s
            blas::gemm_nn(static_cast<int>(n), static_cast<int>(n_keys), static_cast<int>(dh), s, q + h * dh,
                          static_cast<int>(n_state), kt + h * dh * n_keys, static_cast<int>(n_keys), 0.0f, sc,
                          static_cast<int>(n_keys));
            for (int64_t i = 0; i < n; ++i) kernels::softmax(sc + i * n_keys, n_keys);
            // out_h (n, dh; row stride n_state) = scores (n, n_keys) @ vt_h (dh, n_keys)^T
            blas::gemm_nt(static_cast<int>(n), static_cast<int>(dh), static_cast<int>(n_keys), 1.0f, sc,
                          static_cast<int>(n_keys), vt + h * dh * n_keys, static_cast<int>(n_keys), 0.0f, out + h * dh,
                          static_cast<int>(n_state));
        }
    });
}

void linear_forward(const Linear& layer, const float* x, int64_t n, float* y, ThreadPool& pool, WeightScratch& scratch,
                    Activation act) {
    weight_forward(layer.w, layer.b.empty() ? nullptr : layer.b.data(), x, n, y, pool, scratch, act);
}

void layer_norm_forward(const LayerNorm& ln, const float* x, int64_t n, int64_t width, float* y, ThreadPool& pool) {
    pool.parallel_for(
        n, 8, [&](int64_t b, int64_t e) { kernels::layer_norm(x, width, b, e, ln.gamma.data(), ln.beta.data(), y); });
}

void attention_forward(const float* q, const float* k, const float* v, int64_t n, int64_t n_keys, int64_t n_state,
                       int64_t n_head, bool causal, int64_t first_query_pos, float* out, ThreadPool& pool,
                       AttentionScratch& scratch) {
    const int64_t dh = n_state / n_head;
    const float s = 1.0f / std::sqrt(static_cast<float>(dh));
    if (n < kGemmMinRows) {
        // One query row per (row, head) task, each with its scores and its scaled query.
        const int64_t stride = per_thread_floats(n_keys + dh);
        scratch.scores.resize(static_cast<size_t>(pool.size() * stride));
        const int64_t tasks = n * n_head;
        pool.parallel_for_indexed(tasks, 1, [&](int64_t begin, int64_t end, int t) {
            float* sc = scratch.scores.data() + t * stride;
            float* qs = sc + n_keys;
            for (int64_t task = begin; task < end; ++task) {
                const int64_t i = task / n_head, h = task % n_head;
                const int64_t len = causal ? std::min(n_keys, first_query_pos + i + 1) : n_keys;
                const float* qi = q + i * n_state + h * dh;
                for (int64_t d = 0; d < dh; ++d) qs[d] = qi[d] * s;
                kernels::attention_gather(qs, k + h * dh, v + h * dh, nullptr, n_state, dh, len, sc,
                                          out + i * n_state + h * dh);
            }
        });
        return;
    }
    // Query rows go in blocks, so a block's scores stay in cache between the two products and the
    // softmax instead of streaming a (n, n_keys) matrix through memory three times. The (head, block)
    // pairs are spread over the threads, each with its own scores.
    const int64_t block = std::min<int64_t>(n, kAttentionBlockRows);
    const int64_t n_blocks = (n + block - 1) / block;
    const int64_t stride = per_thread_floats(block * n_keys);
    scratch.scores.resize(static_cast<size_t>(pool.size() * stride));
    pool.parallel_for_indexed(n_head * n_blocks, 1, [&](int64_t begin, int64_t end, int t) {
        float* sc = scratch.scores.data() + t * stride;
        for (int64_t task = begin; task < end; ++task) {
            const int64_t h = task / n_blocks, r0 = (task % n_blocks) * block, rows = std::min(block, n - r0);
            // scores (rows, n_keys) = q_h (rows, dh) @ k_h (n_keys, dh)^T * s, both read with row stride n_state
            blas::gemm_nt(static_cast<int>(rows), static_cast<int>(n_keys), static_cast<int>(dh), s,
                          q + r0 * n_state + h * dh, static_cast<int>(n_state), k + h * dh, static_cast<int>(n_state),
                          0.0f, sc, static_cast<int>(n_keys));
            for (int64_t i = 0; i < rows; ++i) {
                float* row = sc + i * n_keys;
                if (causal) {
                    const int64_t len = std::min(n_keys, first_query_pos + r0 + i + 1);
                    std::fill(row + len, row + n_keys, -std::numeric_limits<float>::infinity());
                }
                kernels::softmax(row, n_keys);
            }
            // out_h (rows, dh) = scores (rows, n_keys) @ v_h (n_keys, dh)
            blas::gemm_nn(static_cast<int>(rows), static_cast<int>(dh), static_cast<int>(n_keys), 1.0f, sc,
                          static_cast<int>(n_keys), v + h * dh, static_cast<int>(n_state), 0.0f,
                          out + r0 * n_state + h * dh, static_cast<int>(n_state));
        }
    });
}

}  // namespace lumaro::whisper
