#pragma once
// The shape of a Whisper network, as a checkpoint's "dims" give it; the model table
// (lumaro/model_files.h) has every official model's.
#include <cstdint>

namespace lumaro::whisper {

struct ModelDims {
    int32_t n_mels = 0, n_vocab = 0, n_audio_ctx = 0, n_audio_state = 0, n_audio_head = 0, n_audio_layer = 0,
            n_text_ctx = 0, n_text_state = 0, n_text_head = 0, n_text_layer = 0;
};

}  // namespace lumaro::whisper
