#pragma once
// Lumaro's Whisper engine: openai-whisper checkpoints (.pt) run on the CPU, no Python.
//
// Basic usage:
//
//   #include <lumaro/whisper.h>
//   using namespace lumaro::whisper;
//
//   LoadParams load;                                   // threads from the machine, vocabularies beside the model
//   Result<Whisper> whisper = Whisper::load("/home/me/.cache/whisper/tiny.pt", load);
//   if (!whisper) { std::cerr << whisper.error().message << "\n"; return 1; }
//
//   TranscribeParams params;                           // the reference transcribe() defaults
//   params.language = "en";                            // unset: detected from the first 30 s
//   Result<Transcript> t = whisper->transcribe_file("talk.mp3", params);
//   if (t) for (const Segment& s : t->segments) std::cout << s.start << " " << s.text << "\n";
//
// Finding a model by name, downloading it on first use:
//
//   Result<std::filesystem::path> path = find_model_file("base.en", default_model_dir(), {});
//
// Errors never escape as exceptions: every call returns a Result holding a value or an Error whose
// message is written for the user.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <lumaro/base/result.h>
#include <lumaro/speech_detector.h>

namespace lumaro::whisper {

enum class ErrorCode : uint8_t {
    invalid_argument,  // an option or request value that cannot be used
    model,             // unknown model name, unreadable or malformed checkpoint
    vocabulary,        // missing or malformed .tiktoken file
    download,          // a file could not be had from the network
    not_downloaded,    // a file is missing and downloads are off
    audio,             // missing or undecodable audio
    cancelled,         // TranscribeParams::cancel was set
    internal,          // anything else
};

struct Error {
    ErrorCode code = ErrorCode::internal;
    std::string message;
};

// The message of ErrorCode::cancelled, for people; programs look at the code.
inline constexpr std::string_view kCancelledMessage = "Transcription cancelled";

// A value or an Error: the base library's Result, carrying the engine's error codes.
template <typename T>
using Result = base::Result<T, Error>;

struct Segment;
class VoiceDetector;

// A stretch of audio in which the speech detector heard speech, in seconds.
struct SpeechSpan {
    double start = 0.0, end = 0.0;
};

// The options of one transcription. Defaults are the reference transcribe()'s.
struct TranscribeParams {
    // Language code ("en", "hi", ...); unset: detected once from the first 30 s of audio.
    std::optional<std::string> language;
    // "transcribe", or "translate" (to English; English-only models ignore it).
    std::string task = "transcribe";
    // Temperatures tried in order until a window's result passes the thresholds below.
    std::vector<float> temperatures{0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
    // Above this gzip-style ratio the text is too repetitive: try the next temperature. Unset: off.
    std::optional<double> compression_ratio_threshold = 2.4;
    // Below this average log-probability the text is too unlikely: try the next temperature.
    std::optional<double> logprob_threshold = -1.0;
    // Above this probability of <|nospeech|> (with an unlikely text) the window is taken as silence.
    std::optional<double> no_speech_threshold = 0.6;
    // Feed each window's text to the next as a prompt (reset after a hot fallback).
    bool condition_on_previous_text = true;
    // Text given as if it preceded the audio (names, spelling, style). Past the decoder's prompt
    // (n_text_ctx / 2 - 1 tokens) its first words are kept and the rest dropped (lumaro/vocabulary.h).
    std::optional<std::string> initial_prompt;
    // Keep initial_prompt in front of every window's prompt, not only the first.
    bool carry_initial_prompt = false;
    // What was said just before the audio (a live session's settled text): the prompt goes on with
    // it after initial_prompt, as with a window's previous text, so its end is what stays.
    std::optional<std::string> previous_text;
    // Decode text only, without timestamp tokens (segments then span whole windows).
    bool without_timestamps = false;
    // Seed of the sampler used at temperatures above 0.
    uint32_t seed = 0;
    // Beam search with this many beams at temperature 0; unset: greedy.
    std::optional<int> beam_size;
    // Beam search keeps going until round(beam_size * patience) sequences have finished (unset: 1.0).
    std::optional<double> patience;
    // Ranks finished sequences by sum / ((5 + length) / 6) ^ length_penalty; unset: sum / length.
    std::optional<double> length_penalty;
    // Samples this many sequences at temperatures above 0 and keeps the best ranked; unset: one.
    std::optional<int> best_of;
    // The most tokens a window decodes; 0: half the text context, as the reference does.
    int sample_len = 0;
    // Word-level timings from the cross-attention of the alignment heads; segments then start and
    // end with their words.
    bool word_timestamps = false;
    // Punctuation joined to the following / the preceding word.
    std::string prepend_punctuations = "\"'“¿([{-";
    std::string append_punctuations = "\"'.。,，!！?？:：”)]}、";
    // Start, end, start, end, ... seconds of the parts to transcribe (an odd count runs the last part
    // to the end); empty: everything.
    std::vector<double> clip_timestamps;
    // With word_timestamps: skip silences longer than this many seconds around likely hallucinations.
    std::optional<double> hallucination_silence_threshold;
    // When set, stretches in which this detector hears no speech are not given to the model (times
    // stay those of the recording); within clip_timestamps when those are given. Must outlive the
    // call. Unset: everything is transcribed.
    const VoiceDetector* voice_detector = nullptr;
    // With voice_detector: false gives the model everything, the detector only listening (see
    // speech_heard), so that text decoded where nobody spoke can be told.
    bool skip_without_speech = true;
    // With voice_detector: called once before the first window with the probability of speech of
    // every 32 ms frame of the audio, in order (vad.h turns them into spans).
    std::function<void(std::span<const float> probabilities)> speech_heard;
    // Suspect passages (loops, text over silence) are always marked; with loop_guard their window
    // is decoded again without the prompt, and copies that still repeat are dropped. Off by
    // default, as the reference has no such repair.
    bool loop_guard = false;
    // Where speech was heard, in order; unset: transcribe_file and transcribe_samples find it with
    // the engine's speech detector. Text decoded outside it is marked.
    std::optional<std::vector<SpeechSpan>> speech;
    // Called before each 30-second window; n_windows is an estimate that never falls below window.
    std::function<void(int window, int n_windows)> progress;
    // Called after each window with the seconds of audio transcribed so far (never decreasing) and
    // the audio's duration; first with 0 before the first window.
    std::function<void(double done_seconds, double total_seconds)> audio_progress;
    // Called once with the language's code when it was detected (language unset, multilingual
    // model), before the first window is transcribed.
    std::function<void(const std::string& language)> language_detected;
    // Called with each segment as soon as its window is settled, in order, before the Transcript
    // is returned.
    std::function<void(const Segment& segment)> segment_ready;
    // With condition_on_previous_text off, windows cut at the pauses the speech detector finds and
    // decoded this many at a time (each as it decodes alone); 1: one after another, each starting at
    // the last timestamp of the one before, as the reference does. Beams, clip_timestamps and
    // hallucination_silence_threshold keep the reference's windows.
    int batch_size = 1;
    // Finds the pauses for batch_size above 1; empty: the energy gate (lumaro/speech_detector.h).
    std::function<std::unique_ptr<SpeechDetector>()> speech_detector;
    // When set (from any thread, or a signal handler), the transcription stops within one encoder
    // block or one decoded token and fails with ErrorCode::cancelled. Never cleared here.
    const std::atomic<bool>* cancel = nullptr;
};

struct Word {
    std::string word;               // with its leading space, as decoded
    double start = 0.0, end = 0.0;  // seconds, never past the end of the audio
    double probability = 0.0;
};

// Why a segment looks invented, and what the loop guard did about it.
enum class SuspectReason : uint8_t {
    repeated_text,   // the same text as the two or more segments before it
    loop,            // a phrase repeated over and over inside the segment
    stacked,         // one of several segments of almost no length at one time
    no_speech,       // text where the speech detector heard no speech
    low_confidence,  // an average log-probability far below the recording's
};
enum class SuspectAction : uint8_t {
    redecoded,  // its window was decoded again, without the previous text
    dropped,    // a repeated copy, left out of the text; kept here so it can still be shown
    kept,       // marked only (loop guard off, or nothing to repair)
};
struct Suspect {
    SuspectReason reason = SuspectReason::loop;
    SuspectAction action = SuspectAction::kept;
};
// The names on the wire and in files: "repeated_text", ...; "redecoded", "dropped", "kept".
std::string_view suspect_reason_name(SuspectReason reason);
std::string_view suspect_action_name(SuspectAction action);

struct Segment {
    int32_t id = 0;
    int32_t seek = 0;               // start of the window it came from, in 10 ms mel frames
    double start = 0.0, end = 0.0;  // seconds, never past the end of the audio
    std::string text;
    std::vector<int32_t> tokens;
    double temperature = 0.0, avg_logprob = 0.0, compression_ratio = 0.0, no_speech_prob = 0.0;
    std::vector<Word> words;  // with word_timestamps only
    std::optional<Suspect> suspect;
    bool dropped() const { return suspect && suspect->action == SuspectAction::dropped; }
};

struct Transcript {
    std::string text;  // without the dropped segments
    std::vector<Segment> segments;
    std::string language;
    // The words of TranscribeParams::initial_prompt that did not fit the decoder's prompt.
    std::string prompt_dropped;
};

// What the products of the weight matrices are computed in. float32 is the reference. int8 (weights
// per output channel, inputs per row, both symmetric) runs on AVX-512 VNNI or AVX-VNNI, bfloat16 on
// AVX512_BF16; both are faster there and slightly less exact. Every CPU runs each, slowly without
// those instructions.
enum class ComputeType : uint8_t { float32, int8, bfloat16 };
inline constexpr const char* kComputeTypeNames[] = {"float32", "int8", "bfloat16"};
std::optional<ComputeType> parse_compute_type(std::string_view name);
const char* compute_type_name(ComputeType type);
// int8 where this CPU has VNNI, else float32: what asking for speed over the last bit of accuracy
// gives.
ComputeType faster_compute_type();

struct LoadParams {
    // 0: one a physical core this process may use, less one, at least 1 (lumaro/cpu_cores.h).
    int threads = 0;
    ComputeType compute_type = ComputeType::float32;
    // Where multilingual.tiktoken / gpt2.tiktoken are; empty: the checkpoint's folder. A missing
    // vocabulary is downloaded there.
    std::filesystem::path vocabulary_dir;
    // Empty: the official addresses; otherwise files come from <download_base>/<file name>.
    std::string download_base;
    std::function<void(int percent)> download_progress;
    // False: a missing model or vocabulary is an error (not_downloaded) rather than a download.
    bool allow_download = true;
};

// The model cache folder: $HOME/.cache/whisper, or "." when HOME is unset.
std::filesystem::path default_model_dir();

// The checkpoint of an official model name ("tiny", "base.en", "large", "turbo", ...) in dir: used as
// it is when present, else downloaded there (SHA-256 checked). Any other name is a checkpoint of the
// user's own, <name>.pt in dir, when it is a plain file name (own_model_name) and that file is there.
Result<std::filesystem::path> find_model_file(const std::string& name, const std::filesystem::path& dir,
                                              const LoadParams& params);

// "Unknown model ...": what a name that is neither official nor a checkpoint in `dir` is told.
std::string unknown_model_message(const std::string& name, const std::filesystem::path& dir);

// Used by one thread at a time: a Whisper holds the state of one run and its own pool of
// LoadParams::threads workers. Transcriptions that run side by side need a Whisper each.
class Whisper {
public:
    // Loads the checkpoint and its vocabulary (downloaded when missing).
    static Result<Whisper> load(const std::filesystem::path& checkpoint, const LoadParams& params);

    Whisper(Whisper&&) noexcept;
    Whisper& operator=(Whisper&&) noexcept;
    ~Whisper();

    bool multilingual() const;
    // Any file ffmpeg can read, decoded to 16 kHz mono. Memory stays bounded however long the
    // recording: past ten minutes its spectrogram is kept in an unlinked file in $TMPDIR, /var/tmp
    // or /tmp, 32 KB a second of audio. The result is the same as transcribe_samples() gives.
    Result<Transcript> transcribe_file(const std::filesystem::path& audio, const TranscribeParams& params,
                                       const std::string& ffmpeg = "ffmpeg");
    // 16 kHz mono samples in [-1, 1].
    Result<Transcript> transcribe_samples(std::span<const float> samples, const TranscribeParams& params);

    struct Impl;

private:
    explicit Whisper(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumaro::whisper
