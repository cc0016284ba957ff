#pragma once
// The building blocks shared by the encoder and the decoder: a Linear layer over n rows, layer norm
// and attention, each spread over the thread pool or handed to OpenBLAS.
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "buffers.h"
#include "model.h"
#include "thread_pool.h"

namespace lumaro::whisper {

// Reusable fp32 copies of float16 weights for matrix-matrix work.
struct WeightScratch {
    Floats buffer;
    // The inputs of a product through packed weights, as pack_rows gives them, and their scales.
    std::vector<uint8_t> packed_rows;
    std::vector<float> row_scales;
};

// What follows the bias, applied to each block of rows while it is still in cache.
enum class Activation { none, gelu };

// Y (n, out) = act(X (n, in) @ W^T + b). Packed weights take the low-precision products. A few rows read float16
// weights directly (decoding, memory bound); many rows convert W to fp32 once and run sgemm (encoding, compute bound).
void linear_forward(const Linear& layer, const float* x, int64_t n, float* y, ThreadPool& pool, WeightScratch& scratch,
                    Activation act = Activation::none);
void weight_forward(const Weight& w, const float* bias, const float* x, int64_t n, float* y, ThreadPool& pool,
                    WeightScratch& scratch, Activation act = Activation::none);

// Several layers applied to the same X, outputs[i] = layers[i](X). A few vectors (a token, a beam's
// tokens) of float16 weights run as one split over all the layers' rows: the products are a few
// microseconds each, and one hand-over between the threads instead of one per layer is a tenth of that.
void linear_forward_each(std::initializer_list<std::pair<const Linear*, float*>> outputs, const float* x, int64_t n,
                         ThreadPool& pool, WeightScratch& scratch);

// R (n, out) += X (n, in) @ W^T + b: a residual connection, the product added where it lands.
// Takes the sgemm path (n of at least 8 rows); scratch_y, room for (n, out), is used below that.
void linear_forward_residual(const Linear& layer, const float* x, int64_t n, float* r, ThreadPool& pool,
                             WeightScratch& scratch, float* scratch_y);

// Y (n, width) = LayerNorm(X) over rows.
void layer_norm_forward(const LayerNorm& ln, const float* x, int64_t n, int64_t width, float* y, ThreadPool& pool);

// The floats each thread takes of a scratch array shared by the threads: whole cache lines and a line
// between neighbours, whatever the array's alignment. Threads writing the two ends of one line pass
// it back and forth on every write; that had cost a greedy token's cross-attention a quarter of its
// time.
constexpr int64_t per_thread_floats(int64_t n) { return (n + 15) / 16 * 16 + 16; }

// Attention of n queries (rows of q, (n, n_state)) over n_keys keys/values ((n_keys, n_state)),
// n_head heads of n_state / n_head columns each; out is (n, n_state). With causal, query i sees keys
// [0, first_query_pos + i]. The reference scales q and k each by d_head^-1/4; we scale the product.
struct AttentionScratch {
    std::vector<float> scores;
};
void attention_forward(const float* q, const float* k, const float* v, int64_t n, int64_t n_keys, int64_t n_state,
                       int64_t n_head, bool causal, int64_t first_query_pos, float* out, ThreadPool& pool,
                       AttentionScratch& scratch);

// Y^T (out, n) = W @ X^T + b: the same product as weight_forward, stored transposed (a row a
// channel). Always the sgemm path; used once per window for the cross-attention keys and values.
void weight_forward_transposed(const Weight& w, const float* bias, const float* x, int64_t n, float* yt,
                               ThreadPool& pool, WeightScratch& scratch);

// Attention over keys and values stored transposed, kt and vt (n_state, n_keys): query rows read
// contiguous runs of n_keys, which vectorise far better than one short dot product per key. A few
// rows (a token, a beam's tokens) go one task a head, its keys and values read once for all rows.
void attention_forward_transposed(const float* q, const float* kt, const float* vt, int64_t n, int64_t n_keys,
                                  int64_t n_state, int64_t n_head, float* out, ThreadPool& pool,
                                  AttentionScratch& scratch);

}  // namespace lumaro::whisper
