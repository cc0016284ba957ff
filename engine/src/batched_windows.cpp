// Long files cut at their pauses, so no window waits for the one before: several are decoded side
// by side, each weight matrix read once a step for all of them.
#include <algorithm>
#include <memory>
#include <stdexcept>

#include "alignment.h"
#include "cancel.h"
#include "prompt_budget.h"
#include "transcribe.h"

namespace lumaro::whisper {

bool batches_windows(const TranscribeParams& p) {
    // Text said before the audio is a prompt for the first window only as the sequential path
    // carries it on; the batched one has no such chain.
    const bool previous_text = p.previous_text && !strip(*p.previous_text).empty();
    return p.batch_size > 1 && !p.condition_on_previous_text && !previous_text && p.clip_timestamps.empty() &&
           !p.hallucination_silence_threshold && !p.beam_size && window_temperatures(p).front() == 0.0f;
}

Transcript transcribe_windows(const Model& model, const Tokenizer& tk, const MelFrames& mel,
                              const std::vector<std::pair<int32_t, int32_t>>& windows, const TranscribeParams& opt,
                              RunState& st, ThreadPool& pool, const DecodeObserver& on_decode) {
    const ModelDims& d = model.dims();
    const int32_t content_frames = content_frames_of(mel);
    for (const auto& [begin, end] : windows)
        if (begin < 0 || end <= begin || end > content_frames || end - begin > kNFrames)
            throw std::invalid_argument("transcribe: a window outside the audio or longer than 30 s");
    std::mt19937 rng(opt.seed);
    Transcript out;
    const std::string language = start_transcription(model, tk, mel, opt, st, pool, out);
    const int32_t input_stride = kNFrames / d.n_audio_ctx;
    const double content_duration = static_cast<double>(content_frames * kHopLength) / kSampleRate;

    // With the previous text off, only the initial prompt is ever a prompt: on the first window, or
    // on every one when it is carried.
    std::vector<int32_t> initial_prompt;
    if (opt.initial_prompt) {
        FittedPrompt fitted = fit_prompt(tk, *opt.initial_prompt, d.n_text_ctx / 2 - 1);
        initial_prompt = std::move(fitted.tokens);
        out.prompt_dropped = std::move(fitted.dropped);
    }
    const auto prompt_of = [&](size_t w) {
        return w == 0 || opt.carry_initial_prompt ? initial_prompt : std::vector<int32_t>{};
    };

    AlignmentInput alignment = alignment_input(model, tk, language, opt);
    double last_speech_timestamp = 0.0;
    std::vector<int32_t> all_tokens;

    const size_t batch_size = static_cast<size_t>(std::max(1, opt.batch_size));
    std::vector<std::unique_ptr<DecoderState>> states;
    for (size_t j = 0; j < std::min(batch_size, windows.size()); ++j) {
        states.push_back(std::make_unique<DecoderState>(d));
        states.back()->cancel = opt.cancel;
    }
    DecoderState batch(d);
    batch.cancel = opt.cancel;

    if (opt.audio_progress) opt.audio_progress(0.0, content_duration);
    double reported_done = 0.0;
    for (size_t first = 0; first < windows.size(); first += batch_size) {
        const size_t n = std::min(batch_size, windows.size() - first);
        for (size_t j = 0; j < n; ++j) {
            throw_if_cancelled(opt.cancel);
            const auto [begin, end] = windows[first + j];
            read_window(mel, begin, end - begin, st.window);
            encode(model, st.window, st.encoder, pool, st.features);
            decoder_set_audio(model, *states[j], st.features, pool);
        }
        std::vector<DecodingResult> results(n);
        if (batch_size == 1) {
            results[0] = decode_from(model, tk, *states[0], opt, language, prompt_of(first), 0, rng, pool, on_decode);
        } else {
            // Windows with one prompt step together (only the first can have a prompt of its own).
            for (size_t j = 0; j < n;) {
                size_t k = j + 1;
                while (k < n && prompt_of(first + k) == prompt_of(first + j)) ++k;
                std::vector<DecoderState*> group;
                for (size_t i = j; i < k; ++i) group.push_back(states[i].get());
                const std::vector<DecodingResult> got = decode_windows(
                    model, tk, group, batch, window_options(opt, language, 0.0f, prompt_of(first + j)), pool);
                std::copy(got.begin(), got.end(), results.begin() + static_cast<std::ptrdiff_t>(j));
                j = k;
            }
            for (size_t j = 0; j < n; ++j) {
                if (on_decode) on_decode(prompt_of(first + j), results[j]);
                if (needs_fallback(results[j], opt))
                    results[j] = decode_from(model, tk, *states[j], opt, language, prompt_of(first + j), 1, rng, pool,
                                             on_decode);
            }
        }
        for (size_t j = 0; j < n; ++j) {
            const auto [begin, end] = windows[first + j];
            if (opt.progress) opt.progress(static_cast<int>(first + j + 1), static_cast<int>(windows.size()));
            DecodingResult& result = results[j];
            if (!is_silence(result, opt)) {
                const int32_t frames = end - begin;
                WindowText text = window_segments(tk, result, begin, frames, input_stride, true);
                guard_window(
                    tk, opt, out.segments, content_duration, frames, result, text,
                    [&](const std::vector<float>& temps) {
                        return decode_ladder(model, tk, *states[j], opt, language, {}, temps, rng, pool, on_decode);
                    },
                    [&](const DecodingResult& again) {
                        return window_segments(tk, again, begin, frames, input_stride, true);
                    });
                std::vector<SetAside> set_aside = set_aside_dropped(text.segments);
                if (opt.word_timestamps) {
                    alignment.num_frames = frames;
                    add_word_timestamps(text.segments, model, tk, *states[j], alignment, opt.prepend_punctuations,
                                        opt.append_punctuations, last_speech_timestamp, pool);
                    if (const std::optional<double> words = words_end(text.segments)) last_speech_timestamp = *words;
                }
                put_back(text.segments, set_aside);
                settle_segments(text.segments, content_duration, opt, all_tokens, out);
            }
            reported_done = std::max(reported_done, static_cast<double>(end) / (kSampleRate / kHopLength));
            if (opt.audio_progress) opt.audio_progress(reported_done, content_duration);
        }
    }
    mark_whole_recording(out.segments, tk.eot(), opt.speech ? &*opt.speech : nullptr);
    if (opt.audio_progress) opt.audio_progress(content_duration, content_duration);
    out.text = tk.decode(all_tokens);
    return out;
}

}  // namespace lumaro::whisper
