// `lumaro-whisper bench-live SPEECH.wav`: a recording streamed in real time through a live session
// on random-weight checkpoints of the real sizes. Prints, per size, the delay from a word's end in
// the audio to its commit (median, 95th percentile), CPU time per second of audio, the updates and
// the cost of an update's parts outside the encoder and decoder.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "commands.h"
#include "lumaro/streaming.h"
#include "mel.h"
#include "random_checkpoint.h"
#include "streaming_policy.h"
#include "voice_gate.h"
#include "wav_tail.h"

namespace lumaro::whisper::tool {

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double cpu_seconds() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    const auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(r.ru_utime) + s(r.ru_stime);
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

struct Args {
    std::filesystem::path speech, dir, ideal, vocabulary = default_model_dir();
    std::vector<std::string> sizes{"tiny", "base"};
    int threads = 2;
    double step = 1.0;
};

constexpr const char* kUsage =
    "usage: lumaro-whisper bench-live SPEECH.wav [--sizes tiny,base] [--dir DIR] [--threads N] [--step S]\n"
    "                                  [--vocabulary DIR] [--ideal WORDS.tsv]\n"
    "SPEECH.wav: 16 kHz mono 16-bit. Checkpoints are written to DIR (default: a temporary folder);\n"
    "multilingual.tiktoken is read from --vocabulary (default: the model cache folder).\n"
    "--ideal: the speech's words as start<TAB>end<TAB>word lines (engine/tools/make_timed_speech.py);\n"
    "the model still runs on every update, but the hypotheses are the words heard so far, as a model\n"
    "that hears perfectly would give them.\n";

bool parse(const std::vector<std::string>& args, Args& a) {
    const bool read = parse_recording_args(args, a.speech, [&](const std::string& k, const std::string& v) {
        if (k == "--sizes") {
            a.sizes.clear();
            std::stringstream in(v);
            for (std::string s; std::getline(in, s, ',');)
                if (!s.empty()) a.sizes.push_back(s);
        } else if (k == "--dir") {
            a.dir = v;
        } else if (k == "--ideal") {
            a.ideal = v;
        } else if (k == "--vocabulary") {
            a.vocabulary = v;
        } else if (k == "--threads") {
            a.threads = std::stoi(v);
        } else if (k == "--step") {
            a.step = std::stod(v);
        } else {
            return false;
        }
        return true;
    });
    if (!read) return false;
    for (const std::string& s : a.sizes)
        if (!real_model_sizes().contains(s)) return false;
    return !a.speech.empty() && a.threads > 0 && a.step > 0;
}

// The parts of an update that are neither encoder nor decoder, timed on their own: the mel of a
// 10 s buffer (with the 30 s of padding a window needs), and an update the silence gate answers.
void print_overheads(Whisper& whisper, int threads) {
    const std::vector<float> speechless(10 * kSampleRate, 0.001f);
    std::vector<double> mel_ms, gate_ms;
    for (int i = 0; i < 5; ++i) {
        const auto t = Clock::now();
        (void)log_mel_spectrogram(speechless, 80, kNSamples, threads);
        mel_ms.push_back(since(t) * 1000);
        StreamingSession session(whisper, {});
        session.add_samples(speechless);
        const auto g = Clock::now();
        (void)session.update();
        gate_ms.push_back(since(g) * 1000);
    }
    std::printf("  outside the model: mel of a 10 s buffer %.1f ms, a silence-gated update of 10 s %.2f ms\n",
                quantile(mel_ms, 0.5), quantile(gate_ms, 0.5));
}

// The speech handed out as the clock passes it, in 100 ms blocks like a recorder's.
class RealTimeFeed {
public:
    explicit RealTimeFeed(std::span<const float> speech) : speech_(speech), t0_(Clock::now()) {}
    bool done() const { return fed_ == speech_.size(); }
    size_t fed() const { return fed_; }
    double elapsed() const { return since(t0_); }
    // The audio that came due since the last call; waits until some has.
    std::span<const float> next() {
        for (;;) {
            const size_t due = std::min(speech_.size(), static_cast<size_t>(elapsed() * 10) * (kSampleRate / 10));
            if (due > fed_) {
                const std::span<const float> block = speech_.subspan(fed_, due - fed_);
                fed_ = due;
                return block;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    std::span<const float> speech_;
    Clock::time_point t0_;
    size_t fed_ = 0;
};

struct ReferenceWord {
    double start = 0.0, end = 0.0;
    std::string text;
};

std::vector<ReferenceWord> read_reference_words(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::vector<ReferenceWord> words;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        ReferenceWord w;
        if (!(fields >> w.start >> w.end) || !(fields >> std::ws && std::getline(fields, w.text)) || w.end < w.start)
            throw std::runtime_error(file.string() + ": not a start<TAB>end<TAB>word line: " + line);
        words.push_back(std::move(w));
    }
    return words;
}

// What a model that hears perfectly says of the buffer's audio: every word spoken entirely inside
// it, a segment ending at each sentence's end and at the last word.
Hypothesis ideal_hypothesis(const std::vector<ReferenceWord>& words, double from, double to) {
    Hypothesis h;
    for (const ReferenceWord& w : words) {
        if (w.start < from - 1e-6 || w.end > to) continue;
        h.words.push_back({" " + w.text, w.start, w.end});
        if (w.text.ends_with('.')) h.segment_ends.push_back(w.end);
    }
    if (!h.words.empty() && (h.segment_ends.empty() || h.segment_ends.back() < h.words.back().end))
        h.segment_ends.push_back(h.words.back().end);
    return h;
}

// One update's model work on its own, without the clock of a stream: a 10 s buffer of the speech,
// one window encoded and 30 tokens decoded, to set the delays beside what the model costs.
void print_update_cost(Whisper& whisper, std::span<const float> speech) {
    const std::vector<float> buffer(speech.begin(), speech.begin() + std::min<size_t>(speech.size(), 10 * kSampleRate));
    std::vector<double> seconds;
    for (int i = 0; i < 4; ++i) {
        TranscribeParams tp;
        tp.language = "en";
        tp.temperatures = {0.0f};
        tp.without_timestamps = true;
        tp.sample_len = 30;
        const auto t = Clock::now();
        if (!whisper.transcribe_samples(buffer, tp)) return;
        seconds.push_back(since(t));
    }
    std::printf("  the model work of one update alone (a 10 s buffer, 30 tokens): median %.2f s\n",
                quantile(seconds, 0.5));
}

// The live loop of a session, with the policy fed ideal hypotheses while the model still does the
// work a real one would: the buffer's window encoded and decoded with the committed text as prompt,
// its decoding held to the tokens those words would take (random weights would otherwise decode a
// whole window's worth), so the delays are the policy's and the machine's, not the weights'.
int run_ideal(const Args& a, Whisper& whisper, const std::string& size, const std::vector<float>& speech) {
    const std::vector<ReferenceWord> words = read_reference_words(a.ideal);
    StreamingOptions options;
    options.step_seconds = a.step;
    options.max_step_seconds = std::max(a.step, options.max_step_seconds);
    StreamingPolicy policy(options);
    std::vector<float> buffer;
    int64_t offset = 0, heard = 0;
    std::vector<double> delays, update_seconds;
    int behind = 0, tokens = 0;
    const double cpu_before = cpu_seconds();
    RealTimeFeed feed(speech);
    while (!feed.done()) {
        const std::span<const float> block = feed.next();
        buffer.insert(buffer.end(), block.begin(), block.end());
        const size_t fed = feed.fed();
        const double end = static_cast<double>(fed) / kSampleRate;
        if (!policy.update_due(end)) continue;
        const std::span<const float> fresh(buffer.data() + (heard - offset),
                                           buffer.size() - static_cast<size_t>(heard - offset));
        const bool voiced = has_voice(fresh, StreamingParams{}.voice_threshold_db);
        heard = static_cast<int64_t>(fed);
        LiveText text;
        if (!policy.wants_hypothesis(voiced)) {
            text = policy.skip_silence(end);
        } else {
            const auto u0 = Clock::now();
            const Hypothesis h = ideal_hypothesis(words, policy.buffer_start(), end);
            TranscribeParams tp;
            tp.language = "en";
            tp.temperatures = {0.0f};
            // One window, as a real model's hypothesis of a short buffer takes: random weights put
            // timestamp tokens and word ends anywhere, and each early one starts another window over
            // the rest of the buffer. So neither timestamps nor word timings are decoded here.
            tp.without_timestamps = true;
            if (std::string prompt = policy.prompt(); !prompt.empty()) tp.initial_prompt = std::move(prompt);
            // About 1.3 tokens an English word, rounded up.
            tp.sample_len = static_cast<int>(4 + 2 * h.words.size());
            tokens += tp.sample_len;
            Result<Transcript> t = whisper.transcribe_samples(buffer, tp);
            if (!t) {
                std::cerr << "lumaro-whisper bench-live: " << t.error().message << "\n";
                return 1;
            }
            text = policy.take(h, end, voiced);
            policy.timed(since(u0));
            update_seconds.push_back(since(u0));
            behind += policy.behind();
        }
        const double now = feed.elapsed();
        for (const HypothesisWord& w : text.newly_committed) delays.push_back(now - w.end);
        const int64_t keep_from =
            std::clamp<int64_t>(std::llround(policy.buffer_start() * kSampleRate), offset, static_cast<int64_t>(fed));
        buffer.erase(buffer.begin(), buffer.begin() + (keep_from - offset));
        offset = keep_from;
        heard = std::max(heard, offset);
    }
    const double wall = feed.elapsed();
    const double cpu = cpu_seconds() - cpu_before;
    const double audio = static_cast<double>(speech.size()) / kSampleRate;
    (void)policy.finish(ideal_hypothesis(words, policy.buffer_start(), audio));
    std::printf(
        "%s, ideal hypotheses: %.0f s of audio streamed in %.1f s, %zu updates (%d behind), update median "
        "%.2f s, max %.2f s, %.0f tokens an update\n",
        size.c_str(), audio, wall, update_seconds.size(), behind, quantile(update_seconds, 0.5),
        quantile(update_seconds, 1.0),
        update_seconds.empty() ? 0.0 : static_cast<double>(tokens) / static_cast<double>(update_seconds.size()));
    std::printf(
        "  words committed while streaming %zu of %zu; delay from a word's end to its commit: median %.2f s, "
        "p95 %.2f s, max %.2f s\n",
        delays.size(), policy.committed_words().size(), quantile(delays, 0.5), quantile(delays, 0.95),
        quantile(delays, 1.0));
    std::printf("  CPU %.2f s per second of audio (%d threads)\n", cpu / audio, a.threads);
    print_update_cost(whisper, speech);
    std::fflush(stdout);
    return 0;
}

int run_size(const Args& a, const std::string& size, const std::vector<float>& speech) {
    const std::filesystem::path checkpoint = a.dir / ("bench-" + size + ".pt");
    if (!std::filesystem::exists(checkpoint)) write_random_checkpoint(checkpoint, real_model_sizes().at(size), 1234);
    LoadParams load;
    load.threads = a.threads;
    load.vocabulary_dir = a.vocabulary;
    load.download_base = "http://127.0.0.1:9";  // a benchmark never downloads
    Result<Whisper> whisper = Whisper::load(checkpoint, load);
    if (!whisper) {
        std::cerr << "lumaro-whisper bench-live: " << whisper.error().message << "\n";
        return 1;
    }
    if (!a.ideal.empty()) return run_ideal(a, *whisper, size, speech);
    StreamingParams params;
    params.language = "en";
    params.step_seconds = a.step;
    StreamingSession session(*whisper, params);

    std::vector<double> delays, update_seconds;
    int behind = 0;
    const auto commit = [&](const std::vector<Word>& words, double now) {
        for (const Word& w : words) delays.push_back(now - w.end);
    };
    const double cpu_before = cpu_seconds();
    RealTimeFeed feed(speech);
    while (!feed.done()) {
        session.add_samples(feed.next());
        const auto u0 = Clock::now();
        Result<std::optional<LiveUpdate>> u = session.update();
        if (!u) {
            std::cerr << "lumaro-whisper bench-live: " << u.error().message << "\n";
            return 1;
        }
        if (*u) {
            update_seconds.push_back(since(u0));
            behind += (*u)->behind;
            commit((*u)->newly_committed, feed.elapsed());
        }
    }
    Result<Transcript> final = session.finish();
    const double wall = feed.elapsed();
    const double cpu = cpu_seconds() - cpu_before;
    if (!final) {
        std::cerr << "lumaro-whisper bench-live: " << final.error().message << "\n";
        return 1;
    }
    const size_t live_words = delays.size();
    size_t final_words = 0;
    for (const Segment& s : final->segments) final_words += s.words.size();
    const double audio = static_cast<double>(speech.size()) / kSampleRate;
    std::printf("%s: %.0f s of audio streamed in %.1f s, %zu updates (%d behind), update median %.2f s, max %.2f s\n",
                size.c_str(), audio, wall, update_seconds.size(), behind, quantile(update_seconds, 0.5),
                quantile(update_seconds, 1.0));
    std::printf(
        "  words committed while streaming %zu of %zu; delay from audio to committed text: median %.2f s, "
        "p95 %.2f s\n",
        live_words, final_words, quantile(delays, 0.5), quantile(delays, 0.95));
    std::printf("  CPU %.2f s per second of audio (%d threads)\n", cpu / audio, a.threads);
    print_overheads(*whisper, a.threads);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int run_bench_live(const std::vector<std::string>& args) {
    Args a;
    if (!parse(args, a)) {
        std::cerr << kUsage;
        return 2;
    }
    const std::optional<std::vector<float>> speech = read_recording(a.speech, "bench-live");
    if (!speech) return 1;
    const BenchFolder folder(a.dir, "bench-live");
    int status = 0;
    for (const std::string& size : a.sizes) {
        try {
            status = std::max(status, run_size(a, size, *speech));
        } catch (const std::exception& e) {
            std::cerr << "lumaro-whisper bench-live: " << e.what() << "\n";
            status = 1;
        }
    }
    return status;
}

}  // namespace lumaro::whisper::tool
