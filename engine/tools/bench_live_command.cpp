// `lumaro-whisper bench-live SPEECH.wav`: a recording streamed in real time through a live session
// on random-weight checkpoints of the real sizes. Prints, per size, the delay from a word's end in
// the audio to its commit (median, 95th percentile), CPU time per second of audio, the updates and
// the cost of an update's parts outside the encoder and decoder.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "lumaro/streaming.h"
#include "mel.h"
#include "random_checkpoint.h"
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
    std::filesystem::path speech, dir, vocabulary = default_model_dir();
    std::vector<std::string> sizes{"tiny", "base"};
    int threads = 2;
    double step = 1.0;
};

constexpr const char* kUsage =
    "usage: lumaro-whisper bench-live SPEECH.wav [--sizes tiny,base] [--dir DIR] [--threads N] [--step S]\n"
    "                                  [--vocabulary DIR]\n"
    "SPEECH.wav: 16 kHz mono 16-bit. Checkpoints are written to DIR (default: a temporary folder);\n"
    "multilingual.tiktoken is read from --vocabulary (default: the model cache folder).\n";

bool parse(const std::vector<std::string>& args, Args& a) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& k = args[i];
        if (k.rfind("--", 0) != 0) {
            if (!a.speech.empty()) return false;
            a.speech = k;
            continue;
        }
        if (i + 1 >= args.size()) return false;
        const std::string& v = args[++i];
        try {
            if (k == "--sizes") {
                a.sizes.clear();
                std::stringstream in(v);
                for (std::string s; std::getline(in, s, ',');)
                    if (!s.empty()) a.sizes.push_back(s);
            } else if (k == "--dir") {
                a.dir = v;
            } else if (k == "--vocabulary") {
                a.vocabulary = v;
            } else if (k == "--threads") {
                a.threads = std::stoi(v);
            } else if (k == "--step") {
                a.step = std::stod(v);
            } else {
                return false;
            }
        } catch (const std::exception&) {
            return false;
        }
    }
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
    const auto t0 = Clock::now();
    size_t fed = 0;
    while (fed < speech.size()) {
        // Audio arrives as the clock passes it, in 100 ms blocks like a recorder's.
        const size_t due = std::min(speech.size(), static_cast<size_t>(since(t0) * 10) * (kSampleRate / 10));
        if (due == fed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        session.add_samples(std::span(speech).subspan(fed, due - fed));
        fed = due;
        const auto u0 = Clock::now();
        Result<std::optional<LiveUpdate>> u = session.update();
        if (!u) {
            std::cerr << "lumaro-whisper bench-live: " << u.error().message << "\n";
            return 1;
        }
        if (*u) {
            update_seconds.push_back(since(u0));
            behind += (*u)->behind;
            commit((*u)->newly_committed, since(t0));
        }
    }
    Result<Transcript> final = session.finish();
    const double wall = since(t0);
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
    return 0;
}

}  // namespace

int run_bench_live(const std::vector<std::string>& args) {
    Args a;
    if (!parse(args, a)) {
        std::cerr << kUsage;
        return 2;
    }
    std::vector<float> speech;
    try {
        WavTail(a.speech).read_new(speech);
    } catch (const WavTailError& e) {
        std::cerr << "lumaro-whisper bench-live: " << e.what() << "\n";
        return 1;
    }
    const bool temporary = a.dir.empty();
    if (temporary) a.dir = std::filesystem::temp_directory_path() / ("lumaro-bench-live-" + std::to_string(::getpid()));
    std::filesystem::create_directories(a.dir);
    int status = 0;
    for (const std::string& size : a.sizes) {
        try {
            status = std::max(status, run_size(a, size, speech));
        } catch (const std::exception& e) {
            std::cerr << "lumaro-whisper bench-live: " << e.what() << "\n";
            status = 1;
        }
    }
    if (temporary) std::filesystem::remove_all(a.dir);
    return status;
}

}  // namespace lumaro::whisper::tool
