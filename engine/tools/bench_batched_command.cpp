// lumaro-whisper bench-batched: a long recording without the previous text, transcribed in the
// reference's windows, in windows cut at pauses one at a time, and in the same windows several at a
// time, the three interleaved round by round.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "commands.h"
#include "kernels.h"
#include "mel.h"
#include "mel_frames.h"
#include "model.h"
#include "random_checkpoint.h"
#include "thread_pool.h"
#include "tokenizer.h"
#include "transcribe.h"
#include "voice_gate.h"

namespace lumaro::whisper::tool {

namespace {

using Clock = std::chrono::steady_clock;

// Phrases of 2 to 12 s (a gliding tone in noise, loud enough for the energy gate) between pauses of
// 0.3 to 1.5 s (faint noise), as a talk has them.
std::vector<float> talk_like_audio(double seconds, uint32_t seed) {
    std::vector<float> a(static_cast<size_t>(seconds * kSampleRate));
    // A fixed seed makes the same phrases and pauses again in each run, so results of separate
    // runs can be compared.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::uniform_real_distribution<double> phrase(2.0, 12.0), pause(0.3, 1.5);
    size_t at = 0;
    double phase = 0.0;
    while (at < a.size()) {
        // Both ends are cut to the array's length, so the last phrase or pause may be shorter than
        // its range says.
        const size_t speech_end = std::min(a.size(), at + static_cast<size_t>(phrase(rng) * kSampleRate));
        for (; at < speech_end; ++at) {
            const double t = static_cast<double>(at) / kSampleRate;
            // The pitch glides between 120 and 240 Hz. The phase is summed sample by sample
            // because the frequency changes: each step adds only the current frequency's share,
            // and the tone has no jumps, also from one phrase to the next.
            phase += 2.0 * M_PI * (180.0 + 60.0 * std::sin(1.7 * t)) / kSampleRate;
            a[at] = static_cast<float>(0.3 * std::sin(phase)) + 0.02f * noise(rng);
        }
        const size_t pause_end = std::min(a.size(), at + static_cast<size_t>(pause(rng) * kSampleRate));
        // 40 times fainter than the noise under a phrase and 600 times fainter than the tone, but
        // not digital silence.
        for (; at < pause_end; ++at) a[at] = 0.0005f * noise(rng);
    }
    return a;
}

struct Args {
    std::string size = "tiny";
    std::filesystem::path dir, vocabulary;
    double minutes = 60.0;
    // batch_size applies to the third mode only; the other two have fixed values.
    int threads = 4, batch_size = 8, tokens = 100, rounds = 1;
};

// One way of transcribing under test. seconds gets one entry a round, while windows holds the
// count of the latest round.
struct Mode {
    const char* name;
    int batch_size;  // 0: the reference's windows
    std::vector<double> seconds;
    size_t windows = 0;
};

// Takes a copy, since it sorts. The list must not be empty, which holds here because rounds is at
// least 1. An even count averages the middle two: 1, 2, 3, 4 gives 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

}  // namespace

// Returns 2 for a usage error, 1 when the work itself throws, and 0 once the comparison is
// printed.
int run_bench_batched(const std::vector<std::string>& args) {
    Args a;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& k = args[i];
        // Every option takes a value, so this is checked before the key is looked at: an unknown
        // key at the very end is reported as lacking a value.
        if (i + 1 >= args.size()) {
            std::cerr << "lumaro-whisper bench-batched: " << k << " needs a value\n";
            return 2;
        }
        const std::string& v = args[++i];
        // std::stoi and std::stod throw on text that is no number or is out of range. Numbers that
        // are too low are raised instead: --batch_size 1 becomes 2, since a batch of one is
        // already the second mode.
        try {
            if (k == "--size")
                a.size = v;
            else if (k == "--dir")
                a.dir = v;
            else if (k == "--vocabulary")
                a.vocabulary = v;
            else if (k == "--minutes")
                a.minutes = std::max(1.0, std::stod(v));
            else if (k == "--threads")
                a.threads = std::max(1, std::stoi(v));
            else if (k == "--batch_size")
                a.batch_size = std::max(2, std::stoi(v));
            else if (k == "--tokens")
                a.tokens = std::max(1, std::stoi(v));
            else if (k == "--rounds")
                a.rounds = std::max(1, std::stoi(v));
            else {
                std::cerr << "lumaro-whisper bench-batched: unknown option " << k << "\n";
                return 2;
            }
        } catch (const std::exception&) {
            std::cerr << "lumaro-whisper bench-batched: " << k << " takes a number\n";
            return 2;
        }
    }
    // Checked before any work; the at() on the same table below relies on it.
    if (a.vocabulary.empty() || !real_model_sizes().contains(a.size)) {
        std::cerr << "lumaro-whisper bench-batched: needs --vocabulary FILE (multilingual.tiktoken) and a known "
                     "--size\n";
        return 2;
    }
    try {
        if (a.dir.empty()) a.dir = std::filesystem::temp_directory_path();
        // Named by size and left in place, so a later run with the same folder and size loads it
        // instead of writing it again.
        const std::filesystem::path checkpoint = a.dir / ("bench-" + a.size + ".pt");
        if (!std::filesystem::exists(checkpoint))
            write_random_checkpoint(checkpoint, real_model_sizes().at(a.size), 1234);
        const Model model = Model::load(checkpoint);
        const Tokenizer tk = Tokenizer::load(a.vocabulary, model.dims().n_vocab);
        ThreadPool pool(a.threads);

        // Audio, spectrogram, model and thread pool are made once, before any clock starts: the
        // modes share them and their cost is in no result.
        const std::vector<float> audio = talk_like_audio(a.minutes * 60.0, 11);
        const Mel mel = log_mel_spectrogram(audio, model.dims().n_mels, kNSamples, a.threads);
        const MelView frames(mel);
        const double audio_s = static_cast<double>(audio.size()) / kSampleRate;

        // Random weights never end a text: every window decodes its tokens, no fallback, no skip.
        TranscribeParams p;
        p.language = "en";
        // Windows decoded at the same time cannot be given each other's text, so the reference
        // mode does without it too and all three do comparable work.
        p.condition_on_previous_text = false;
        p.temperatures = {0.0f};
        p.sample_len = a.tokens;
        p.compression_ratio_threshold.reset();
        p.logprob_threshold.reset();
        p.no_speech_threshold.reset();

        std::printf("%s (random weights), %.0f min of phrases and pauses, %d threads, %d tokens a window, %s kernels\n",
                    a.size.c_str(), a.minutes, a.threads, a.tokens, kernels::path_name(kernels::active_path()));
        // Flushed here and after each run, so that progress shows during long rounds even when the
        // output goes to a pipe or a file.
        std::fflush(stdout);
        // The order matters: the throughput line at the end takes reference, one at a time and
        // batched by their index.
        std::vector<Mode> modes = {
            {"reference windows", 0, {}}, {"pauses, one at a time", 1, {}}, {"pauses, batched", a.batch_size, {}}};
        RunState state(model.dims());
        for (int round = 0; round < a.rounds; ++round) {
            // Each round in another order, so a drift in the machine's load falls on every mode.
            for (size_t m = 0; m < modes.size(); ++m) {
                // Round 1 runs modes 0, 1, 2, round 2 runs 1, 2, 0 and round 3 runs 2, 0, 1. Each
                // mode has had each place equally often only after a multiple of three rounds.
                Mode& mode = modes[(m + static_cast<size_t>(round)) % modes.size()];
                const auto t0 = Clock::now();
                Transcript t;
                size_t windows = 0;
                if (mode.batch_size == 0) {
                    TranscribeParams q = p;
                    // This path has no list of windows to count, so the calls to progress are
                    // counted. The callback refers to the local counter, which is why it is set on
                    // a copy of the parameters that ends with this run.
                    q.progress = [&](int, int) { ++windows; };
                    t = transcribe(model, tk, frames, q, state, pool);
                } else {
                    // The pauses are found in the timed part, as a transcription finds them.
                    const auto gate = energy_gate();
                    gate->push(audio);
                    // The spectrogram was made with kNSamples of padding, so kNFrames are taken
                    // off its length to keep the windows within the recording.
                    const std::vector<std::pair<int32_t, int32_t>> cut =
                        windows_at_pauses(gate->finish(), mel.n_frames - kNFrames);
                    TranscribeParams q = p;
                    // The only difference between the two pause modes: both find the pauses in the
                    // same audio and go through the same call, so their ratio shows what batching
                    // alone brings.
                    q.batch_size = mode.batch_size;
                    t = transcribe_windows(model, tk, frames, cut, q, state, pool);
                    windows = cut.size();
                }
                // The clock is read before anything is printed, so the output's cost stays out of
                // the time.
                mode.seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
                mode.windows = windows;
                std::printf("  round %d, %-22s %8.1f s, %zu windows, %zu segments\n", round + 1, mode.name,
                            mode.seconds.back(), windows, t.segments.size());
                std::fflush(stdout);
            }
        }
        std::printf("%-22s %9s %8s %12s %13s\n", "mode", "median s", "windows", "audio s / s", "window s");
        for (const Mode& m : modes) {
            // With 3600 s of audio, a median of 120 s and 240 windows, the row shows 30.0 s of
            // audio a second and 0.500 s a window. The divisor is at least 1, so a run without
            // windows does not divide by zero.
            const double s = median(m.seconds);
            std::printf("%-22s %9.1f %8zu %12.1f %13.3f\n", m.name, s, m.windows, audio_s / s,
                        s / static_cast<double>(std::max<size_t>(m.windows, 1)));
        }
        // Throughput ratios are times turned over: medians of 200, 180 and 100 s give 2.00x and
        // 1.80x. The first holds the effect of the other windows and of batching together, the
        // second that of batching alone.
        const double reference = median(modes[0].seconds), alone = median(modes[1].seconds),
                     batched = median(modes[2].seconds);
        std::printf(
            "batched (%d at a time) throughput: %.2fx the reference windows', %.2fx the same windows one at "
            "a time\n",
            a.batch_size, reference / batched, alone / batched);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "lumaro-whisper bench-batched: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace lumaro::whisper::tool
