#pragma once
// The voice detector: Silero VAD v5, its weights read from the ONNX file it ships as and its network
// computed here (no ONNX runtime). It tells speech from silence, noise and music frame by frame, so
// a transcription can skip what nobody says and text decoded where nobody spoke can be told apart.
//
//   Result<VoiceDetector> vad = VoiceDetector::load("/usr/share/lumaro-rorev/resources/silero_vad_v5.onnx");
//   std::vector<float> p = vad->speech_probabilities(samples);      // one per 32 ms frame
//   std::vector<SpeechSpan> spans = vad->speech_spans(samples);    // seconds, ascending
//
// Audio is 16 kHz mono in [-1, 1]. A frame is 512 samples; the network also sees the 64 samples
// before it (zeros before the first frame) and carries its LSTM state from frame to frame.
#include <array>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "lumaro/whisper.h"

namespace lumaro::whisper {

inline constexpr int kVadFrameSamples = 512;   // 32 ms at 16 kHz
inline constexpr int kVadContextSamples = 64;  // the previous frame's end, given with each frame
inline constexpr double kVadFrameSeconds = static_cast<double>(kVadFrameSamples) / 16000.0;
// The model's file name, as the set-up installs it beside the app's other resources.
inline constexpr std::string_view kVadModelFileName = "silero_vad_v5.onnx";

// How frame probabilities become spans (hysteresis, as the model's authors use it).
struct SpeechOptions {
    float threshold = 0.5f;            // a frame at or above it is speech
    float release = 0.35f;             // speech goes on until frames fall below this
    double min_speech_seconds = 0.25;  // shorter bursts are dropped
    double min_silence_seconds = 0.1;  // shorter pauses do not end a span
    double pad_seconds = 0.03;         // kept either side of a span, so word edges survive
};

// The recurrent state between frames: the LSTM's h and c and the last samples of the last frame.
struct VoiceState {
    std::array<float, 128> h{}, c{};
    std::array<float, kVadContextSamples> context{};
};

class VoiceDetector {
public:
    // Reads the weights of the 16 kHz network from the ONNX file; a file that is not this model
    // fails with ErrorCode::model and a message naming the file and what is wrong.
    static Result<VoiceDetector> load(const std::filesystem::path& onnx_file);

    VoiceDetector(VoiceDetector&&) noexcept;
    VoiceDetector& operator=(VoiceDetector&&) noexcept;
    ~VoiceDetector();

    // One frame of 512 samples: the probability that it holds speech, state advanced past it.
    float frame_probability(std::span<const float, kVadFrameSamples> frame, VoiceState& state) const;
    // The same for whole frames one after another (a multiple of 512 samples; std::invalid_argument
    // otherwise), computed in batches.
    std::vector<float> frame_probabilities(std::span<const float> frames, VoiceState& state) const;

    // One probability per frame from a fresh state; a last partial frame is padded with zeros.
    std::vector<float> speech_probabilities(std::span<const float> samples) const;

    // The stretches with speech, clamped to the audio.
    std::vector<SpeechSpan> speech_spans(std::span<const float> samples, const SpeechOptions& options = {}) const;

    struct Weights;

private:
    explicit VoiceDetector(std::unique_ptr<Weights> weights);
    void batch(std::span<const float> frames, VoiceState& state, std::vector<float>& out) const;
    std::unique_ptr<Weights> weights_;
};

// Frame probabilities (kVadFrameSeconds apart) of audio_seconds of audio turned into spans.
std::vector<SpeechSpan> speech_spans_of(std::span<const float> probabilities, double audio_seconds,
                                        const SpeechOptions& options = {});

// Silence shorter than this stays in what a transcription decodes: each part it skips to starts a
// window of its own, and the model reads short pauses well.
inline constexpr double kSkipMinSilenceSeconds = 2.0;
// Kept either side of the speech a transcription decodes, for the onsets and tails of words.
inline constexpr double kSkipPadSeconds = 0.2;

// The clip_timestamps (start, end, start, end, ... seconds) of the speech in duration seconds of
// audio: spans padded by kSkipPadSeconds, joined across pauses under kSkipMinSilenceSeconds, and
// kept within the user's own clips (same form; an odd count runs to the end; empty: everything).
// Without speech one empty clip at 0, so that nothing is decoded.
std::vector<double> speech_clip_timestamps(std::span<const SpeechSpan> spans, std::span<const double> clips,
                                           double duration);

// Samples arriving in blocks of any size, judged frame by frame as whole frames come in.
class VoiceStream {
public:
    explicit VoiceStream(const VoiceDetector& detector) : detector_(&detector) {}
    // The probabilities of the frames these samples complete.
    std::vector<float> push(std::span<const float> samples);
    // The probability of what is left, padded with zeros; nothing when no sample waits.
    std::vector<float> finish();

private:
    const VoiceDetector* detector_;
    VoiceState state_;
    std::vector<float> pending_;
};

}  // namespace lumaro::whisper
