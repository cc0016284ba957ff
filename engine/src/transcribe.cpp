#include "transcribe.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <stdexcept>

#include "alignment.h"
#include "cancel.h"
#include "suspects.h"
#include "prompt_budget.h"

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

// Enough settled segments for a run of repeats to reach into the window being judged.
constexpr size_t kContextSegments = 4;

bool is_loop(std::optional<SuspectReason> reason) {
    return reason == SuspectReason::repeated_text || reason == SuspectReason::loop || reason == SuspectReason::stacked;
}

bool repairable(const std::vector<std::optional<SuspectReason>>& reasons) {
    return std::any_of(reasons.begin(), reasons.end(), is_loop);
}

std::optional<SuspectReason> first_reason(const std::vector<std::optional<SuspectReason>>& reasons) {
    for (const std::optional<SuspectReason>& r : reasons)
        if (r) return r;
    return std::nullopt;
}

// The temperatures a repair tries: the user's when they fall back, else the reference's steps of
// 0.2 from the first up to 1.
std::vector<float> fallback_ladder(const std::vector<float>& temperatures) {
    if (temperatures.size() > 1) return temperatures;
    std::vector<float> ladder;
    for (int step = 0;; ++step) {
        const float t = temperatures.front() + 0.2f * static_cast<float>(step);
        if (t > 1.0f + 1e-6f) break;
        ladder.push_back(t);
    }
    if (ladder.empty()) ladder.push_back(temperatures.front());
    return ladder;
}

// A segment whose text still loops keeps the first copy of each repeated phrase; the other copies
// become a dropped segment of their own over the same time, returned to be placed after it.
std::optional<Segment> split_loop(Segment& segment, const Tokenizer& tk) {
    const int32_t eot = tk.eot();
    std::vector<int32_t> text = text_tokens(segment, eot), removed;
    for (std::optional<TokenLoop> loop; (loop = find_token_loop(text));) {
        const auto at = [&](size_t i) { return text.begin() + static_cast<std::ptrdiff_t>(i); };
        removed.insert(removed.end(), at(loop->begin), at(loop->end));
        text.erase(at(loop->begin), at(loop->end));
    }
    if (removed.empty()) return std::nullopt;
    std::vector<int32_t> head, tail;  // the special tokens around the text: its timestamps
    bool seen_text = false;
    for (int32_t t : segment.tokens) {
        if (t < eot) {
            seen_text = true;
            continue;
        }
        (seen_text ? tail : head).push_back(t);
    }
    Segment copies = segment;
    copies.text = tk.decode(removed);
    copies.tokens = std::move(removed);
    copies.suspect = Suspect{SuspectReason::loop, SuspectAction::dropped};
    copies.words.clear();
    segment.text = tk.decode(text);
    segment.tokens = head;
    segment.tokens.insert(segment.tokens.end(), text.begin(), text.end());
    segment.tokens.insert(segment.tokens.end(), tail.begin(), tail.end());
    return copies;
}

}  // namespace

// Marks what only the whole recording shows, and what the window-by-window checks left unmarked.
void mark_whole_recording(std::vector<Segment>& segments, int32_t eot, const std::vector<SpeechSpan>* speech) {
    std::vector<Segment*> live;
    std::vector<Segment> judged;
    for (Segment& s : segments) {
        if (s.dropped()) continue;
        live.push_back(&s);
        judged.push_back(s);
    }
    const std::vector<std::optional<SuspectReason>> reasons =
        find_suspects(judged, {.first_special_token = eot, .speech = speech, .whole_recording = true});
    for (size_t i = 0; i < live.size(); ++i)
        if (reasons[i] && !live[i]->suspect) live[i]->suspect = Suspect{*reasons[i], SuspectAction::kept};
}

bool is_silence(const DecodingResult& result, const TranscribeParams& opt) {
    if (!opt.no_speech_threshold) return false;
    if (opt.logprob_threshold && result.avg_logprob > *opt.logprob_threshold) return false;
    return result.no_speech_prob > *opt.no_speech_threshold;
}

std::vector<std::optional<SuspectReason>> window_suspects(const std::vector<Segment>& settled,
                                                          const std::vector<Segment>& window, double content_duration,
                                                          int32_t eot, const TranscribeParams& opt) {
    // Judged with the settled segments just before it, so that a text repeated across windows is
    // caught too.
    std::vector<Segment> judged;
    for (auto s = settled.rbegin(); s != settled.rend() && judged.size() < kContextSegments; ++s)
        if (!s->dropped()) judged.push_back(*s);
    std::reverse(judged.begin(), judged.end());
    const size_t before = judged.size();
    // Judged where they will stand: the last window's timestamps can point past the audio.
    for (Segment segment : window) {
        clamp_to_duration(segment, content_duration);
        judged.push_back(std::move(segment));
    }
    const SuspectOptions options{
        .first_special_token = eot, .speech = opt.speech ? &*opt.speech : nullptr, .whole_recording = false};
    std::vector<std::optional<SuspectReason>> reasons = find_suspects(judged, options);
    reasons.erase(reasons.begin(), reasons.begin() + static_cast<std::ptrdiff_t>(before));
    return reasons;
}

void guard_window(const Tokenizer& tk, const TranscribeParams& opt, const std::vector<Segment>& settled,
                  double content_duration, int32_t segment_size, DecodingResult& result, WindowText& text,
                  const std::function<DecodingResult(const std::vector<float>&)>& redecode,
                  const std::function<WindowText(const DecodingResult&)>& cut) {
    std::vector<std::optional<SuspectReason>> reasons =
        window_suspects(settled, text.segments, content_duration, tk.eot(), opt);
    if (!first_reason(reasons)) return;
    // Decoding silence or an unlikely passage again only invents other text: those are marked.
    if (!opt.loop_guard || !repairable(reasons)) {
        for (size_t i = 0; i < text.segments.size(); ++i)
            if (reasons[i]) text.segments[i].suspect = Suspect{*reasons[i], SuspectAction::kept};
        return;
    }
    const SuspectReason loop_reason = **std::find_if(reasons.begin(), reasons.end(), is_loop);
    // The previous text is what most often keeps a loop going; the fallback shakes the rest.
    result = redecode(fallback_ladder(window_temperatures(opt)));
    if (is_silence(result, opt)) {
        for (size_t i = 0; i < text.segments.size(); ++i)
            text.segments[i].suspect = Suspect{reasons[i].value_or(loop_reason), SuspectAction::dropped};
        text.advance = segment_size;
        text.single_timestamp_ending = true;
        return;
    }
    text = cut(result);
    reasons = window_suspects(settled, text.segments, content_duration, tk.eot(), opt);
    std::vector<Segment> kept;
    for (size_t i = 0; i < text.segments.size(); ++i) {
        Segment& s = text.segments[i];
        s.suspect = Suspect{reasons[i].value_or(loop_reason), SuspectAction::redecoded};
        if (reasons[i] == SuspectReason::repeated_text || reasons[i] == SuspectReason::stacked) {
            s.suspect->action = SuspectAction::dropped;
        } else if (reasons[i] == SuspectReason::loop) {
            std::optional<Segment> copies = split_loop(s, tk);
            kept.push_back(std::move(s));
            if (copies) kept.push_back(std::move(*copies));
            continue;
        }
        kept.push_back(std::move(s));
    }
    text.segments = std::move(kept);
}

std::vector<SetAside> set_aside_dropped(std::vector<Segment>& segments) {
    std::vector<Segment> live;
    std::vector<SetAside> set_aside;
    for (Segment& s : segments) {
        if (!s.dropped()) {
            live.push_back(std::move(s));
            continue;
        }
        const bool copies = s.suspect->reason == SuspectReason::loop && !live.empty() && live.back().start == s.start &&
                            live.back().end == s.end;
        set_aside.push_back({live.size(), std::move(s), copies});
    }
    segments = std::move(live);
    return set_aside;
}

void put_back(std::vector<Segment>& segments, std::vector<SetAside>& set_aside) {
    size_t inserted = 0;
    for (SetAside& aside : set_aside) {
        const size_t at = aside.position + inserted;
        if (at > segments.size()) break;  // the segment it followed was cut
        if (aside.copies_of_previous && at > 0) {
            aside.segment.start = segments[at - 1].start;
            aside.segment.end = segments[at - 1].end;
        }
        segments.insert(segments.begin() + static_cast<std::ptrdiff_t>(at), std::move(aside.segment));
        ++inserted;
    }
}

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
        // The detector's clips start where speech does: the language is heard there, not in the
        // silence before it (the reference hears the first 30 s, whatever the clips).
        int32_t from = 0;
        if (opt.voice_detector != nullptr && opt.skip_without_speech && !opt.clip_timestamps.empty())
            from = std::clamp(static_cast<int32_t>(std::nearbyint(opt.clip_timestamps.front() * kFramesPerSecond)), 0,
                              content_frames_of(mel));
        encode_window(model, mel, from, kNFrames, st, pool);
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

DecodingResult decode_ladder(const Model& model, const Tokenizer& tk, DecoderState& state, const TranscribeParams& opt,
                             const std::string& language, const std::vector<int32_t>& prompt,
                             const std::vector<float>& temperatures, std::mt19937& rng, ThreadPool& pool,
                             const DecodeObserver& on_decode) {
    DecodingResult result;
    for (const float t : temperatures) {
        result = decode(model, tk, state, window_options(opt, language, t, prompt), rng, pool);
        if (on_decode) on_decode(prompt, result);
        if (!needs_fallback(result, opt)) break;
    }
    return result;
}

DecodingResult decode_from(const Model& model, const Tokenizer& tk, DecoderState& state, const TranscribeParams& opt,
                           const std::string& language, const std::vector<int32_t>& prompt, size_t first,
                           std::mt19937& rng, ThreadPool& pool, const DecodeObserver& on_decode) {
    const std::vector<float> temps = window_temperatures(opt);
    return decode_ladder(
        model, tk, state, opt, language, prompt,
        std::vector<float>(temps.begin() + static_cast<std::ptrdiff_t>(std::min(first, temps.size())), temps.end()),
        rng, pool, on_decode);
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
    // An instantaneous or empty segment keeps its place but loses its text and tokens, and with
    // them any mark; a dropped one keeps its text, which is in no transcript, to be shown.
    for (Segment& s : current) {
        if (!s.dropped() && (s.start == s.end || strip(s.text).empty())) {
            s.text.clear();
            s.tokens.clear();
            s.words.clear();
            s.suspect.reset();
        }
    }
    for (Segment& s : current) {
        s.id = static_cast<int32_t>(out.segments.size());
        if (!s.dropped()) all_tokens.insert(all_tokens.end(), s.tokens.begin(), s.tokens.end());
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

    const std::vector<float> temperatures = window_temperatures(opt);
    const auto decode_with_fallback = [&](const std::vector<int32_t>& prompt, const std::vector<float>& temps) {
        return decode_ladder(model, tk, st.decoder, opt, language, prompt, temps, rng, pool, on_decode);
    };

    const int32_t input_stride = kNFrames / d.n_audio_ctx;  // mel frames per audio token: 2
    std::vector<int32_t> all_tokens;
    size_t prompt_reset_since = 0;
    int32_t remaining_prompt_length = d.n_text_ctx / 2 - 1;
    std::vector<int32_t> initial_prompt_tokens;
    if (opt.initial_prompt) {
        FittedPrompt fitted = fit_prompt(tk, *opt.initial_prompt, remaining_prompt_length);
        initial_prompt_tokens = std::move(fitted.tokens);
        out.prompt_dropped = std::move(fitted.dropped);
        all_tokens = initial_prompt_tokens;
        remaining_prompt_length -= static_cast<int32_t>(initial_prompt_tokens.size());
    }
    if (opt.previous_text && !strip(*opt.previous_text).empty()) {
        const std::vector<int32_t> previous = tk.encode(" " + strip(*opt.previous_text));
        all_tokens.insert(all_tokens.end(), previous.begin(), previous.end());
    }
    // What came before the audio is prompt only, never part of the text.
    const size_t given_tokens = all_tokens.size();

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
            // The initial prompt fits the budget, so what is left of it goes to the latest text. At
            // none left the reference's rest[-0:] would keep all of it and push the initial prompt
            // out of the decoder's window; here it keeps none.
            const size_t room = static_cast<size_t>(std::max(remaining_prompt_length, 0));
            const size_t from = rest.size() > room ? rest.size() - room : 0;
            prompt = initial_prompt_tokens;
            prompt.insert(prompt.end(), rest.begin() + static_cast<std::ptrdiff_t>(from), rest.end());
        } else {
            prompt.assign(all_tokens.begin() + static_cast<std::ptrdiff_t>(prompt_reset_since), all_tokens.end());
        }

        DecodingResult result = decode_with_fallback(prompt, temperatures);
        if (is_silence(result, opt)) {
            seek += segment_size;  // no voice here: on to the next window
            continue;
        }
        const int32_t previous_seek = seek;

        WindowText text = window_segments(tk, result, seek, segment_size, input_stride, false);
        guard_window(
            tk, opt, out.segments, content_duration, segment_size, result, text,
            [&](const std::vector<float>& temps) { return decode_with_fallback({}, temps); },
            [&](const DecodingResult& again) {
                return window_segments(tk, again, previous_seek, segment_size, input_stride, false);
            });
        seek += text.advance;
        const bool single_timestamp_ending = text.single_timestamp_ending;
        std::vector<Segment>& current = text.segments;
        std::vector<SetAside> set_aside = set_aside_dropped(current);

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

        put_back(current, set_aside);
        // The detector's clips end where speech does: past that the window held only padding, and
        // what a model decodes there was heard from nothing.
        if (opt.voice_detector != nullptr && opt.skip_without_speech) {
            const double clip_end_time = static_cast<double>(seek_clip_end * kHopLength) / kSampleRate;
            std::erase_if(current, [&](const Segment& s) { return s.start >= clip_end_time; });
            for (Segment& s : current) clamp_to_duration(s, clip_end_time);
        }
        settle_segments(current, content_duration, opt, all_tokens, out);
        // Text sampled hot is not fed back as the next prompt.
        if (!opt.condition_on_previous_text || result.temperature > 0.5f) prompt_reset_since = all_tokens.size();
    }

    mark_whole_recording(out.segments, tk.eot(), opt.speech ? &*opt.speech : nullptr);

    seek = content_frames;
    report_progress();
    out.text = tk.decode(
        std::vector<int32_t>(all_tokens.begin() + static_cast<std::ptrdiff_t>(given_tokens), all_tokens.end()));
    return out;
}

}  // namespace lumaro::whisper
