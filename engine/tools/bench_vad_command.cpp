// `lumaro-whisper bench-vad SPEECH.wav`: what the voice detector costs and what it saves. Prints the
// detector's time per hour of audio (one thread, as transcriptions run it while the file is read),
// then transcribes a recording of --minutes (default 60) that is half silence, minutes of SPEECH.wav
// repeated and minutes of silence in turn, with and without skipping, the two alternating, on a
// random-weight checkpoint of the real tiny size: wall time, windows decoded and the ratio.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "bench_args.h"
#include "commands.h"
#include "mel.h"
#include "random_checkpoint.h"
#include "vad.h"
#include "voice_detector_file.h"
#include "wav_tail.h"

namespace lumaro::whisper::tool {

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

constexpr const char* kUsage =
    "usage: lumaro-whisper bench-vad SPEECH.wav [--minutes N] [--rounds N] [--threads N] [--tokens N]\n"
    "                                [--dir DIR] [--vocabulary DIR] [--vad_model FILE]\n"
    "SPEECH.wav: 16 kHz mono 16-bit. The checkpoint is written to DIR (default: a temporary folder);\n"
    "multilingual.tiktoken is read from --vocabulary (default: the model cache folder). Each window\n"
    "decodes at most --tokens tokens (default 100) at temperature 0, without fallback.\n";

// An empty vad_model selects the installed detector file, and an empty speech path makes parse
// fail, as the recording has no default.
struct Args {
    std::filesystem::path speech, dir, vocabulary = default_model_dir(), vad_model;
    int minutes = 60, rounds = 2, threads = 2, tokens = 100;
};

bool parse(const std::vector<std::string>& args, Args& a) {
    // The callback gets each option with its value and returns false for a name it does not know,
    // which ends in the usage text and status 2.
    const bool read = parse_recording_args(args, a.speech, [&](const std::string& k, const std::string& v) {
        if (k == "--minutes")
            a.minutes = std::stoi(v);
        else if (k == "--rounds")
            a.rounds = std::stoi(v);
        else if (k == "--threads")
            a.threads = std::stoi(v);
        else if (k == "--tokens")
            a.tokens = std::stoi(v);
        else if (k == "--dir")
            a.dir = v;
        else if (k == "--vocabulary")
            a.vocabulary = v;
        else if (k == "--vad_model")
            a.vad_model = v;
        else
            return false;
        return true;
    });
    if (!read) return false;
    // Two minutes is the least that holds both kinds, since minute 0 is speech and minute 1
    // silence. At least one round is needed because the results take the minimum over the rounds.
    return !a.speech.empty() && a.minutes >= 2 && a.rounds >= 1 && a.threads >= 1 && a.tokens >= 1;
}

// Minutes of speech (the clip over and over) and minutes of silence, in turn.
std::vector<float> half_silence(const std::vector<float>& speech, int minutes) {
    const size_t minute = static_cast<size_t>(60 * kSampleRate);
    std::vector<float> out;
    out.reserve(minute * static_cast<size_t>(minutes));
    for (int m = 0; m < minutes; ++m) {
        // Each minute ends at an exact sample count, so a clip whose length does not divide a
        // minute cannot shift the later ones.
        const size_t end = out.size() + minute;
        if (m % 2 == 0) {
            // The clip starts afresh in each speech minute and its last copy is cut at the end: a
            // 25 s clip gives 25 + 25 + 10 s. The clip must hold at least one sample, or the loop
            // would not advance.
            while (out.size() < end)
                out.insert(out.end(), speech.begin(), speech.begin() + std::min(speech.size(), end - out.size()));
        } else {
            out.resize(end, 0.0f);
        }
    }
    return out;
}

// Defined further down in a second unnamed namespace block, which within one source file is the
// same namespace, so this declares that very function.
int run(const Args& a, const VoiceDetector& vad, const std::vector<float>& speech);

}  // namespace

// Options, recording and detector are checked in that order before the bench folder is set up, so
// a bad input ends the command before any checkpoint is written.
int run_bench_vad(const std::vector<std::string>& args) {
    Args a;
    if (!parse(args, a)) {
        std::cerr << kUsage;
        return 2;
    }
    const std::optional<std::vector<float>> speech = read_recording(a.speech, "bench-vad");
    if (!speech) return 1;
    Result<VoiceDetector> detector =
        VoiceDetector::load(a.vad_model.empty() ? default_voice_detector_file() : a.vad_model);
    if (!detector) {
        std::cerr << "lumaro-whisper bench-vad: " << detector.error().message << "\n";
        return 1;
    }
    // Named so that it lives until run has returned; an unnamed temporary would be destroyed on
    // this line, before the checkpoint under a.dir is written and loaded.
    const BenchFolder folder(a.dir, "bench-vad");
    const int status = run(a, *detector, *speech);
    return status;
}

namespace {

int run(const Args& a, const VoiceDetector& vad, const std::vector<float>& speech) {
    const VoiceDetector* detector = &vad;
    const std::filesystem::path checkpoint = a.dir / "bench-tiny.pt";
    // A checkpoint already in the folder is used as it is, so repeated runs with the same --dir
    // skip the writing. Delete the file after changing how it is generated, or the old one goes on
    // being measured.
    if (!std::filesystem::exists(checkpoint)) write_random_checkpoint(checkpoint, real_model_sizes().at("tiny"), 1234);
    LoadParams load;
    load.threads = a.threads;
    load.vocabulary_dir = a.vocabulary;
    load.download_base = "http://127.0.0.1:9";  // a benchmark never downloads
    Result<Whisper> whisper = Whisper::load(checkpoint, load);
    if (!whisper) {
        std::cerr << "lumaro-whisper bench-vad: " << whisper.error().message << "\n";
        return 1;
    }

    const std::vector<float> audio = half_silence(speech, a.minutes);
    const double hours = static_cast<double>(audio.size()) / kSampleRate / 3600.0;
    std::printf("%d min of audio, half silence; random-weight tiny, %d threads, at most %d tokens a window\n",
                a.minutes, a.threads, a.tokens);
    // Starts above any real time, so the first round sets it. The fastest round counts, as noise
    // from other processes only adds time.
    double detector_s = 1e30;
    size_t frames = 0;
    for (int r = 0; r < a.rounds; ++r) {
        const auto t = Clock::now();
        frames = detector->speech_probabilities(audio).size();
        detector_s = std::min(detector_s, since(t));
    }
    // A flat list of seconds in the order start, end, start, end. It is worked out after the timed
    // rounds, so making the spans does not count towards detector_s.
    const std::vector<double> clips =
        speech_clip_timestamps(detector->speech_spans(audio), {}, static_cast<double>(audio.size()) / kSampleRate);
    double kept = 0.0;
    // Steps over pairs: {0, 60, 120, 180} keeps 120 s. An empty list keeps 0, and the i + 1 bound
    // avoids the underflow that size() - 1 would have there.
    for (size_t i = 0; i + 1 < clips.size(); i += 2) kept += clips[i + 1] - clips[i];
    // For one hour of audio and a best round of 7.2 s this prints 7.20 s per hour and 500x real
    // time.
    std::printf(
        "detector: %.2f s per hour of audio on one thread (%.0f frames/s, %.0fx real time); keeps %.1f of %.1f min\n",
        detector_s / hours, static_cast<double>(frames) / detector_s, hours * 3600.0 / detector_s, kept / 60.0,
        hours * 60.0);
    // Shows the detector's figures before the long transcriptions start, even when stdout is a
    // pipe and therefore fully buffered.
    std::fflush(stdout);

    TranscribeParams p;
    p.language = "en";
    p.temperatures = {0.0f};
    // Random weights have learned no point at which to end a text, so this cap is what bounds the
    // decoding of a window.
    p.sample_len = a.tokens;
    // Keeps earlier output from being fed to the next window as a prompt, so a window's cost does
    // not hang on what came before it.
    p.condition_on_previous_text = false;
    int windows = 0;
    // Counts calls and ignores the arguments. The counter is captured by reference, so it must
    // outlive p and be zeroed before each transcription.
    p.progress = [&](int, int) { ++windows; };
    std::vector<double> all_s, skip_s;
    int all_windows = 0, skip_windows = 0;
    for (int r = 0; r < a.rounds; ++r) {
        // Both ways run within each round, so a slow drift in the machine's speed or load falls on
        // both rather than on one.
        for (const bool skip : {false, true}) {
            // A null detector means the whole recording is transcribed.
            p.voice_detector = skip ? detector : nullptr;
            windows = 0;
            const auto t = Clock::now();
            Result<Transcript> out = whisper->transcribe_samples(audio, p);
            // Read before the error check and the printing, so neither is part of the measured
            // time.
            const double s = since(t);
            if (!out) {
                std::cerr << "lumaro-whisper bench-vad: " << out.error().message << "\n";
                return 1;
            }
            (skip ? skip_s : all_s).push_back(s);
            (skip ? skip_windows : all_windows) = windows;
            std::printf("  round %d %-14s %7.1f s, %d windows\n", r + 1, skip ? "skipping" : "everything", s, windows);
            std::fflush(stdout);
        }
    }
    // Each way has its own best, possibly from different rounds, while the window counts are those
    // of the last round. Bests of 100 s and 55 s print as 0.55x the time and 45.0 s saved.
    const double best_all = *std::min_element(all_s.begin(), all_s.end());
    const double best_skip = *std::min_element(skip_s.begin(), skip_s.end());
    std::printf(
        "everything %.1f s (%d windows), skipping %.1f s (%d windows, detector included): %.2fx the time, %.1f s "
        "saved\n",
        best_all, all_windows, best_skip, skip_windows, best_skip / best_all, best_all - best_skip);
    return 0;
}

}  // namespace

}  // namespace lumaro::whisper::tool
