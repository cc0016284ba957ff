#include "transcribe.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <stdexcept>

#include "alignment.h"
#include "cancel.h"

namespace lumaro::whisper {

namespace {

constexpr int32_t kFramesPerSecond = kSampleRate / kHopLength;  // 100

const Segment* next_words_segment(const std::vector<Segment>& segments, size_t from) {
    for (size_t i = from; i < segments.size(); ++i)
        if (!segments[i].words.empty()) return &segments[i];
    return nullptr;
}

// Words that are improbable, very short or very long make a segment look hallucinated.
double word_anomaly_score(const Word& w) {
    const double duration = w.end - w.start;
    double score = 0.0;
    if (w.probability < 0.15) score += 1.0;
    if (duration < 0.133) score += (0.133 - duration) * 15;
    if (duration > 2.0) score += duration - 2.0;
    return score;
}

// Timestamps are predicted over the whole 30 s window, so the last window's can point past the end
// of the audio; the reference keeps them, we end them with the audio.
void clamp_to_duration(Segment& segment, double duration) {
    const auto limit = [&](double& t) { t = std::min(t, duration); };
    limit(segment.start);
    limit(segment.end);
    for (Word& w : segment.words) {
        limit(w.start);
        limit(w.end);
    }
}

bool is_segment_anomaly(const Segment* segment) {
    if (segment == nullptr || segment->words.empty()) return false;
    static constexpr std::string_view kPunctuation = "\"'“¿([{-\"'.。,，!！?？:：”)]}、";
    double score = 0.0;
    size_t counted = 0;
    for (const Word& w : segment->words) {
        if (kPunctuation.find(w.word) != std::string_view::npos) continue;
        if (counted == 8) break;
        score += word_anomaly_score(w);
        ++counted;
    }
    return score >= 3 || score + 0.01 >= static_cast<double>(counted);
}

}  // namespace

std::optional<double> words_end(const std::vector<Segment>& segments) {
    for (auto s = segments.rbegin(); s != segments.rend(); ++s)
        if (!s->words.empty()) return s->words.back().end;
    if (segments.empty()) return std::nullopt;
    return segments.back().end;
}

int32_t content_frames_of(const MelFrames& mel) {
    const int32_t content_frames = mel.n_frames() - kNFrames;
    if (content_frames < 0) throw std::invalid_argument("transcribe: the mel lacks its 30 s of padding");
    return content_frames;
}

std::string start_transcription(const Model& model, const Tokenizer& tk, const MelFrames& mel,
                                const TranscribeParams& opt, RunState& st, ThreadPool& pool, Transcript& out) {
    st.encoder.cancel = opt.cancel;
    st.decoder.cancel = opt.cancel;
    if (opt.language) {
        out.language = *opt.language;
    } else if (!model.multilingual()) {
        out.language = "en";
    } else {
        encode_window(model, mel, 0, kNFrames, st, pool);
        out.language = detect_language(model, tk, st.decoder, pool).code;
        if (opt.language_detected) opt.language_detected(out.language);
    }
    return out.language;
}

AlignmentInput alignment_input(const Model& model, const Tokenizer& tk, const std::string& language,
                               const TranscribeParams& opt) {
    AlignmentInput alignment;
    if (opt.word_timestamps) {
        alignment.sot_sequence = tk.sot_sequence(std::string_view(language), opt.task);
        alignment.language = language;
        alignment.heads =
            model.alignment_heads().empty() ? default_alignment_heads(model.dims()) : model.alignment_heads();
    }
    return alignment;
}

DecodingOptions window_options(const TranscribeParams& opt, const std::string& language, float t,
                               const std::vector<int32_t>& prompt) {
    DecodingOptions dopt;
    dopt.task = opt.task;
    dopt.language = language;
    dopt.temperature = t;
    dopt.prompt = prompt;
    dopt.without_timestamps = opt.without_timestamps;
    dopt.sample_len = opt.sample_len;
    // Beam search at temperature 0, several samples above it.
    if (t == 0.0f) {
        dopt.beam_size = opt.beam_size;
        dopt.patience = opt.patience;
    } else {
        dopt.best_of = opt.best_of;
    }
    dopt.length_penalty = opt.length_penalty;
    return dopt;
}

std::vector<float> window_temperatures(const TranscribeParams& opt) {
    return opt.temperatures.empty() ? std::vector<float>{0.0f} : opt.temperatures;
}

bool needs_fallback(const DecodingResult& result, const TranscribeParams& opt) {
    bool needs = false;
    if (opt.compression_ratio_threshold && result.compression_ratio > *opt.compression_ratio_threshold)
        needs = true;  // too repetitive
    if (opt.logprob_threshold && result.avg_logprob < *opt.logprob_threshold) needs = true;
    if (opt.no_speech_threshold && result.no_speech_prob > *opt.no_speech_threshold && opt.logprob_threshold &&
        result.avg_logprob < *opt.logprob_threshold)
        needs = false;  // silence
    return needs;
}

DecodingResult decode_from(const Model& model, const Tokenizer& tk, DecoderState& state, const TranscribeParams& opt,
                           const std::string& language, const std::vector<int32_t>& prompt, size_t first,
                           std::mt19937& rng, ThreadPool& pool, const DecodeObserver& on_decode) {
    const std::vector<float> temps = window_temperatures(opt);
    DecodingResult result;
    for (size_t i = first; i < temps.size(); ++i) {
        result = decode(model, tk, state, window_options(opt, language, temps[i], prompt), rng, pool);
        if (on_decode) on_decode(prompt, result);
        if (!needs_fallback(result, opt)) break;
    }
    return result;
}

WindowText window_segments(const Tokenizer& tk, const DecodingResult& result, int32_t seek, int32_t segment_size,
                           int32_t input_stride, bool keep_unfinished) {
    const double time_offset = static_cast<double>(seek * kHopLength) / kSampleRate;
    const double time_precision = static_cast<double>(input_stride * kHopLength) / kSampleRate;  // 0.02 s
    const double segment_duration = static_cast<double>(segment_size * kHopLength) / kSampleRate;
    const std::vector<int32_t>& tokens = result.tokens;
    const int32_t ts_begin = tk.timestamp_begin(), eot = tk.eot();
    WindowText out;
    const auto new_segment = [&](double start, double end, std::vector<int32_t> seg_tokens) {
        Segment s;
        s.seek = seek;
        s.start = start;
        s.end = end;
        std::vector<int32_t> text_tokens;
        for (int32_t t : seg_tokens)
            if (t < eot) text_tokens.push_back(t);
        s.text = tk.decode(text_tokens);
        s.tokens = std::move(seg_tokens);
        s.temperature = result.temperature;
        s.avg_logprob = result.avg_logprob;
        s.compression_ratio = result.compression_ratio;
        s.no_speech_prob = result.no_speech_prob;
        out.segments.push_back(std::move(s));
    };

    const size_t n = tokens.size();
    const auto is_ts = [&](size_t i) { return tokens[i] >= ts_begin; };
    out.single_timestamp_ending = n >= 2 && !is_ts(n - 2) && is_ts(n - 1);
    std::vector<size_t> slices;  // cut after each pair of consecutive timestamps
    for (size_t i = 0; i + 1 < n; ++i)
        if (is_ts(i) && is_ts(i + 1)) slices.push_back(i + 1);

    if (!slices.empty()) {
        if (out.single_timestamp_ending) slices.push_back(n);
        size_t last_slice = 0;
        for (size_t cut : slices) {
            std::vector<int32_t> sliced(tokens.begin() + static_cast<std::ptrdiff_t>(last_slice),
                                        tokens.begin() + static_cast<std::ptrdiff_t>(cut));
            const int32_t start_pos = sliced.front() - ts_begin, end_pos = sliced.back() - ts_begin;
            new_segment(time_offset + start_pos * time_precision, time_offset + end_pos * time_precision,
                        std::move(sliced));
            last_slice = cut;
        }
        if (out.single_timestamp_ending) {
            out.advance = segment_size;  // no speech after the last timestamp
        } else if (keep_unfinished) {
            // No later window starts here: the unfinished text runs to the end of this one.
            if (last_slice < n) {
                const double start = time_offset + (tokens[last_slice] - ts_begin) * time_precision;
                std::vector<int32_t> rest(tokens.begin() + static_cast<std::ptrdiff_t>(last_slice), tokens.end());
                new_segment(start, time_offset + segment_duration, std::move(rest));
            }
            out.advance = segment_size;
        } else {
            // the last segment is unfinished: start the next window at its timestamp
            out.advance = (tokens[last_slice - 1] - ts_begin) * input_stride;
        }
    } else {
        double duration = segment_duration;
        int32_t last_ts = -1;
        for (int32_t t : tokens)
            if (t >= ts_begin) last_ts = t;
        if (last_ts >= 0 && last_ts != ts_begin) duration = (last_ts - ts_begin) * time_precision;
        new_segment(time_offset, time_offset + duration, tokens);
        out.advance = segment_size;
    }
    return out;
}

void settle_segments(std::vector<Segment>& current, double content_duration, const TranscribeParams& opt,
                     std::vector<int32_t>& all_tokens, Transcript& out) {
    // An instantaneous or empty segment keeps its place but loses its text and tokens.
    for (Segment& s : current) {
        if (s.start == s.end || strip(s.text).empty()) {
            s.text.clear();
            s.tokens.clear();
            s.words.clear();
        }
    }
    for (Segment& s : current) {
        s.id = static_cast<int32_t>(out.segments.size());
        all_tokens.insert(all_tokens.end(), s.tokens.begin(), s.tokens.end());
        clamp_to_duration(s, content_duration);
        out.segments.push_back(std::move(s));
        if (opt.segment_ready) opt.segment_ready(out.segments.back());
    }
}

void read_window(const MelFrames& mel, int32_t begin, int32_t count, std::vector<float>& window) {
    count = std::clamp(count, 0, std::min(kNFrames, mel.n_frames() - begin));
    // pad_or_trim pads the slice with 0.0 (not with the log-mel of silence).
    window.assign(static_cast<size_t>(mel.n_mels()) * kNFrames, 0.0f);
    mel.read(begin, count, window.data(), kNFrames);
}

void encode_window(const Model& model, const MelFrames& mel, int32_t begin, int32_t count, RunState& st,
                   ThreadPool& pool) {
    const int32_t n_mels = mel.n_mels();
    if (n_mels != model.dims().n_mels)
        throw std::invalid_argument("mel has " + std::to_string(n_mels) + " bins; the model expects " +
                                    std::to_string(model.dims().n_mels));
    read_window(mel, begin, count, st.window);
    // The audio's keys and values live in the encoder's arena while it is idle.
    decoder_forget_audio(st.decoder);
    encode(model, st.window, st.encoder, pool, st.features);
    decoder_set_audio(model, st.decoder, st.features, pool, st.encoder.arena);
}

Transcript transcribe(const Model& model, const Tokenizer& tk, const Mel& mel, const TranscribeParams& opt,
                      RunState& st, ThreadPool& pool, const DecodeObserver& on_decode) {
    return transcribe(model, tk, MelView(mel), opt, st, pool, on_decode);
}

Transcript transcribe(const Model& model, const Tokenizer& tk, const MelFrames& mel, const TranscribeParams& opt,
                      RunState& st, ThreadPool& pool, const DecodeObserver& on_decode) {
    const ModelDims& d = model.dims();
    const int32_t content_frames = content_frames_of(mel);
    std::mt19937 rng(opt.seed);
    Transcript out;
    const std::string language = start_transcription(model, tk, mel, opt, st, pool, out);

    const auto decode_with_fallback = [&](const std::vector<int32_t>& prompt) {
        return decode_from(model, tk, st.decoder, opt, language, prompt, 0, rng, pool, on_decode);
    };

    const int32_t input_stride = kNFrames / d.n_audio_ctx;  // mel frames per audio token: 2
    std::vector<int32_t> all_tokens;
    size_t prompt_reset_since = 0;
    int32_t remaining_prompt_length = d.n_text_ctx / 2 - 1;
    std::vector<int32_t> initial_prompt_tokens;
    if (opt.initial_prompt) {
        initial_prompt_tokens = tk.encode(" " + strip(*opt.initial_prompt));
        all_tokens = initial_prompt_tokens;
        remaining_prompt_length -= static_cast<int32_t>(initial_prompt_tokens.size());
    }
    // Parts of the audio to transcribe, in mel frames: (start, end) pairs.
    std::vector<int32_t> seek_points;
    for (double t : opt.clip_timestamps)
        seek_points.push_back(static_cast<int32_t>(std::nearbyint(t * kFramesPerSecond)));
    if (seek_points.empty()) seek_points.push_back(0);
    if (seek_points.size() % 2 == 1) seek_points.push_back(content_frames);
    std::vector<std::pair<int32_t, int32_t>> seek_clips;
    for (size_t i = 0; i + 1 < seek_points.size(); i += 2) seek_clips.emplace_back(seek_points[i], seek_points[i + 1]);
    const double content_duration = static_cast<double>(content_frames * kHopLength) / kSampleRate;

    AlignmentInput alignment = alignment_input(model, tk, language, opt);
    double last_speech_timestamp = 0.0;

    size_t clip_idx = 0;
    int32_t seek = seek_clips.front().first;
    int window = 0;
    double reported_done = 0.0;
    const auto report_progress = [&] {
        if (!opt.audio_progress) return;
        const double at = static_cast<double>(std::clamp(seek, 0, content_frames)) / kFramesPerSecond;
        reported_done = std::max(reported_done, at);
        opt.audio_progress(reported_done, content_duration);
    };
    if (opt.audio_progress) opt.audio_progress(0.0, content_duration);
    while (clip_idx < seek_clips.size()) {
        throw_if_cancelled(opt.cancel);
        const auto [seek_clip_start, seek_clip_end] = seek_clips[clip_idx];
        if (seek < seek_clip_start) seek = seek_clip_start;
        if (seek >= seek_clip_end) {
            if (++clip_idx < seek_clips.size()) seek = seek_clips[clip_idx].first;
            continue;
        }
        if (window > 0) report_progress();
        ++window;
        if (opt.progress) {
            const int estimate = window + (content_frames - seek - 1) / kNFrames;
            opt.progress(window, std::max(window, estimate));
        }
        const double time_offset = static_cast<double>(seek * kHopLength) / kSampleRate;
        const double window_end_time = static_cast<double>((seek + kNFrames) * kHopLength) / kSampleRate;
        const int32_t segment_size = std::min({kNFrames, content_frames - seek, seek_clip_end - seek});
        const double segment_duration = static_cast<double>(segment_size * kHopLength) / kSampleRate;
        encode_window(model, mel, seek, segment_size, st, pool);

        std::vector<int32_t> prompt;
        if (opt.carry_initial_prompt) {
            const size_t n_ignored = std::max(initial_prompt_tokens.size(), prompt_reset_since);
            std::vector<int32_t> rest(
                all_tokens.begin() + static_cast<std::ptrdiff_t>(std::min(n_ignored, all_tokens.size())),
                all_tokens.end());
            // Python's rest[-n:] with n <= 0 keeps everything (n == 0) or drops the first -n.
            size_t from = 0;
            if (remaining_prompt_length > 0) {
                from = rest.size() > static_cast<size_t>(remaining_prompt_length)
                           ? rest.size() - remaining_prompt_length
                           : 0;
            } else if (remaining_prompt_length < 0) {
                from = std::min(rest.size(), static_cast<size_t>(-remaining_prompt_length));
            }
            prompt = initial_prompt_tokens;
            prompt.insert(prompt.end(), rest.begin() + static_cast<std::ptrdiff_t>(from), rest.end());
        } else {
            prompt.assign(all_tokens.begin() + static_cast<std::ptrdiff_t>(prompt_reset_since), all_tokens.end());
        }

        const DecodingResult result = decode_with_fallback(prompt);

        if (opt.no_speech_threshold) {
            bool should_skip = result.no_speech_prob > *opt.no_speech_threshold;
            if (opt.logprob_threshold && result.avg_logprob > *opt.logprob_threshold) should_skip = false;
            if (should_skip) {
                seek += segment_size;  // no voice here: on to the next window
                continue;
            }
        }
        const int32_t previous_seek = seek;

        WindowText text = window_segments(tk, result, seek, segment_size, input_stride, false);
        std::vector<Segment>& current = text.segments;
        const bool single_timestamp_ending = text.single_timestamp_ending;
        seek += text.advance;

        if (opt.word_timestamps) {
            alignment.num_frames = segment_size;
            add_word_timestamps(current, model, tk, st.decoder, alignment, opt.prepend_punctuations,
                                opt.append_punctuations, last_speech_timestamp, pool);
            if (!single_timestamp_ending) {
                const std::optional<double> last_word_end = words_end(current);
                if (last_word_end && *last_word_end > time_offset)
                    seek = static_cast<int32_t>(std::nearbyint(*last_word_end * kFramesPerSecond));
            }
            if (opt.hallucination_silence_threshold) {
                const double threshold = *opt.hallucination_silence_threshold;
                if (!single_timestamp_ending) {
                    const std::optional<double> last_word_end = words_end(current);
                    if (last_word_end && *last_word_end > time_offset) {
                        const double remaining_duration = window_end_time - *last_word_end;
                        seek = remaining_duration > threshold
                                   ? static_cast<int32_t>(std::nearbyint(*last_word_end * kFramesPerSecond))
                                   : previous_seek + segment_size;
                    }
                }
                // A likely hallucination after a long silence: skip the silence and decode from it.
                const Segment* first = next_words_segment(current, 0);
                if (first != nullptr && is_segment_anomaly(first)) {
                    const double gap = first->start - time_offset;
                    if (gap > threshold) {
                        seek = previous_seek + static_cast<int32_t>(std::nearbyint(gap * kFramesPerSecond));
                        continue;
                    }
                }
                // A likely hallucination between silences (or other hallucinations) ends the window.
                double hal_last_end = last_speech_timestamp;
                for (size_t si = 0; si < current.size(); ++si) {
                    const Segment& segment = current[si];
                    if (segment.words.empty()) continue;
                    if (is_segment_anomaly(&segment)) {
                        const Segment* next = next_words_segment(current, si + 1);
                        const double hal_next_start =
                            next != nullptr ? next->words.front().start : time_offset + segment_duration;
                        const bool silence_before = segment.start - hal_last_end > threshold ||
                                                    segment.start < threshold || segment.start - time_offset < 2.0;
                        const bool silence_after = hal_next_start - segment.end > threshold ||
                                                   is_segment_anomaly(next) || window_end_time - segment.end < 2.0;
                        if (silence_before && silence_after) {
                            seek = static_cast<int32_t>(
                                std::nearbyint(std::max(time_offset + 1, segment.start) * kFramesPerSecond));
                            if (content_duration - segment.end < threshold) seek = content_frames;
                            current.erase(current.begin() + static_cast<std::ptrdiff_t>(si), current.end());
                            break;
                        }
                    }
                    hal_last_end = segment.end;
                }
            }
            if (const std::optional<double> last_word_end = words_end(current)) last_speech_timestamp = *last_word_end;
        }

        settle_segments(current, content_duration, opt, all_tokens, out);
        // Text sampled hot is not fed back as the next prompt.
        if (!opt.condition_on_previous_text || result.temperature > 0.5f) prompt_reset_since = all_tokens.size();
    }

    seek = content_frames;
    report_progress();
    out.text = tk.decode(std::vector<int32_t>(
        all_tokens.begin() + static_cast<std::ptrdiff_t>(initial_prompt_tokens.size()), all_tokens.end()));
    return out;
}

}  // namespace lumaro::whisper
