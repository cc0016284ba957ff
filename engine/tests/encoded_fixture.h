#pragma once
// The fixture model's encoder run over the jfk window: the start of most decoder tests.
#include <vector>

#include "encoder.h"
#include "fixtures.h"
#include "model.h"
#include "npy.h"

namespace lumaro::whisper::test {

// Encodes jfk.mel80 with model into state; returns the audio features.
inline std::vector<float> encode_jfk(const Model& model, EncoderState& state, ThreadPool& pool) {
    const NpyArray mel = load_npy(fixtures_dir() / "mel" / "jfk.mel80.npy");
    std::vector<float> features;
    encode(model, mel.values, state, pool, features);
    return features;
}

}  // namespace lumaro::whisper::test
