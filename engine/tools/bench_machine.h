#pragma once
// What the machine itself can do, measured on the threads the engine uses, and what one encoder
// window and one decoded token must at least compute and read: the bench prints achieved rates
// beside these so its figures mean something on any computer.
#include <cstdint>

#include "model.h"
#include "thread_pool.h"

namespace lumaro::whisper::tool {

// Best of a few large single-precision products (OpenBLAS, split over the pool as the encoder's
// products are), in GFLOP/s.
double measure_sgemm_gflops(ThreadPool& pool);

// Best of a few copies of a buffer far larger than the caches, split over the pool, in GB/s of
// bytes read plus bytes written (the STREAM copy convention).
double measure_copy_gbps(ThreadPool& pool);

// Best of a few reads of a buffer far larger than the caches, split over the pool, in GB/s: the most a
// decoded token, which only reads, can reach. A copy this large stores past the caches, so its bytes
// read plus written come out above this figure.
double measure_read_gbps(ThreadPool& pool);

// Floating-point operations of one 30 s window: the encoder and every decoder layer's
// cross-attention keys and values (a multiply-add counts two).
double window_flops(const ModelDims& d);

// Bytes of weights one decoded token reads: every decoder layer's weights except the
// cross-attention keys/values (applied once a window) and the token embedding (the output projection).
double token_weight_bytes(const Model& model);

// Bytes of the audio keys and values one token reads (float32, every decoder layer).
double token_cross_cache_bytes(const ModelDims& d);

}  // namespace lumaro::whisper::tool
