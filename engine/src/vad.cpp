// Silero VAD v5's 16 kHz network, as its ONNX graph computes it: the frame and its context,
// reflect-padded on the right, through a short-time Fourier transform written as a convolution
// (258 filters of 256 taps, hop 128: real and imaginary halves of 129 bins), the magnitudes through
// four convolutions with ReLU (strides 1, 2, 2, 1), one LSTM cell step, then ReLU, a 1x1
// convolution and a sigmoid.
#include "vad.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "kernels.h"
#include "mapped_file.h"
#include "onnx_reader.h"

namespace lumaro::whisper {

namespace {

constexpr int kInput = kVadContextSamples + kVadFrameSamples;  // 576
constexpr int kFilter = 256, kHop = 128, kPad = 64;
constexpr int kBins = kFilter / 2 + 1;                             // 129
constexpr int kStftFrames = (kInput + kPad - kFilter) / kHop + 1;  // 4
constexpr int kHidden = 128;

struct Conv {
    int in = 0, out = 0, stride = 1;
    std::vector<float> weight;  // (out, in * 3), PyTorch's (out, in, k) flattened
    std::vector<float> bias;    // (out)
};

constexpr std::array<int, 4> kConvStrides{1, 2, 2, 1};

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

}  // namespace

struct VoiceDetector::Weights {
    std::vector<float> basis;  // (2 * kBins, kFilter)
    std::array<Conv, 4> encoder;
    std::vector<float> w_ih, w_hh;  // (4 * kHidden, kHidden), gates i, f, g, o
    std::vector<float> b;           // b_ih + b_hh
    std::vector<float> head;        // (kHidden)
    float head_bias = 0.0f;
};

namespace {

const OnnxTensor& tensor(const OnnxGraph& g, const std::string& name, std::vector<int64_t> dims) {
    const auto it = g.tensors.find(name);
    if (it == g.tensors.end()) throw OnnxError("it has no tensor \"" + name + "\"");
    if (it->second.dims != dims) {
        const auto shape = [](const std::vector<int64_t>& d) {
            std::string s = "(";
            for (size_t i = 0; i < d.size(); ++i) s += (i ? ", " : "") + std::to_string(d[i]);
            return s + ")";
        };
        throw OnnxError("tensor \"" + name + "\" has shape " + shape(it->second.dims) + "; expected " + shape(dims));
    }
    return it->second;
}

// The graph holds a branch per sample rate; the 16 kHz one has the 256-tap Fourier basis.
const OnnxGraph* find_16k_branch(const OnnxGraph& g) {
    if (const auto it = g.tensors.find("stft.forward_basis_buffer");
        it != g.tensors.end() && it->second.dims == std::vector<int64_t>{2 * kBins, 1, kFilter})
        return &g;
    for (const OnnxGraph& sub : g.subgraphs)
        if (const OnnxGraph* found = find_16k_branch(sub)) return found;
    return nullptr;
}

VoiceDetector::Weights weights_from(const OnnxGraph& root) {
    const OnnxGraph* g = find_16k_branch(root);
    if (g == nullptr) throw OnnxError("it has no 16 kHz Fourier basis (stft.forward_basis_buffer of (258, 1, 256))");
    VoiceDetector::Weights w;
    w.basis = tensor(*g, "stft.forward_basis_buffer", {2 * kBins, 1, kFilter}).values;
    const std::array<std::pair<int, int>, 4> shapes{{{kBins, 128}, {128, 64}, {64, 64}, {64, 128}}};
    for (size_t i = 0; i < 4; ++i) {
        const std::string prefix = "encoder." + std::to_string(i) + ".reparam_conv.";
        Conv& c = w.encoder[i];
        c.in = shapes[i].first;
        c.out = shapes[i].second;
        c.stride = kConvStrides[i];
        c.weight = tensor(*g, prefix + "weight", {c.out, c.in, 3}).values;
        c.bias = tensor(*g, prefix + "bias", {c.out}).values;
    }
    w.w_ih = tensor(*g, "decoder.rnn.weight_ih", {4 * kHidden, kHidden}).values;
    w.w_hh = tensor(*g, "decoder.rnn.weight_hh", {4 * kHidden, kHidden}).values;
    w.b = tensor(*g, "decoder.rnn.bias_ih", {4 * kHidden}).values;
    const std::vector<float>& b_hh = tensor(*g, "decoder.rnn.bias_hh", {4 * kHidden}).values;
    for (size_t i = 0; i < w.b.size(); ++i) w.b[i] += b_hh[i];
    w.head = tensor(*g, "decoder.decoder.2.weight", {1, kHidden, 1}).values;
    w.head_bias = tensor(*g, "decoder.decoder.2.bias", {1}).values[0];
    return w;
}

// x (in, t_in) -> y (out, t_out), kernel 3, padding 1, then ReLU.
void conv_relu(const Conv& c, const float* x, int t_in, float* y, int& t_out) {
    t_out = (t_in - 1) / c.stride + 1;
    std::vector<float> column(static_cast<size_t>(c.in) * 3);
    std::vector<float> out(static_cast<size_t>(c.out));
    for (int t = 0; t < t_out; ++t) {
        for (int i = 0; i < c.in; ++i)
            for (int k = 0; k < 3; ++k) {
                const int at = t * c.stride + k - 1;
                column[static_cast<size_t>(i) * 3 + k] =
                    at >= 0 && at < t_in ? x[static_cast<size_t>(i) * t_in + at] : 0.0f;
            }
        kernels::matvec_f32(c.weight.data(), c.in * 3, 0, c.out, column.data(), c.bias.data(), out.data());
        for (int o = 0; o < c.out; ++o) y[static_cast<size_t>(o) * t_out + t] = std::max(out[o], 0.0f);
    }
}

}  // namespace

Result<VoiceDetector> VoiceDetector::load(const std::filesystem::path& onnx_file) {
    try {
        const MappedFile file = MappedFile::open(onnx_file);
        return VoiceDetector(std::make_unique<Weights>(weights_from(read_onnx(file.bytes()))));
    } catch (const std::exception& e) {
        return Error{ErrorCode::model,
                     "cannot load the voice detector " + onnx_file.string() + ": " + std::string(e.what())};
    }
}

VoiceDetector::VoiceDetector(std::unique_ptr<Weights> weights) : weights_(std::move(weights)) {}
VoiceDetector::VoiceDetector(VoiceDetector&&) noexcept = default;
VoiceDetector& VoiceDetector::operator=(VoiceDetector&&) noexcept = default;
VoiceDetector::~VoiceDetector() = default;

float VoiceDetector::frame_probability(std::span<const float, kVadFrameSamples> frame, VoiceState& state) const {
    const Weights& w = *weights_;
    // The context, the frame, and the right edge reflected (without repeating the last sample).
    std::array<float, kInput + kPad> x;
    std::copy(state.context.begin(), state.context.end(), x.begin());
    std::copy(frame.begin(), frame.end(), x.begin() + kVadContextSamples);
    for (int j = 0; j < kPad; ++j) x[kInput + j] = x[kInput - 2 - j];
    std::copy(frame.end() - kVadContextSamples, frame.end(), state.context.begin());

    std::array<float, 2 * kBins> spectrum;
    std::vector<float> a(static_cast<size_t>(kBins) * kStftFrames);  // (bins, frames)
    for (int t = 0; t < kStftFrames; ++t) {
        kernels::matvec_f32(w.basis.data(), kFilter, 0, 2 * kBins, x.data() + t * kHop, nullptr, spectrum.data());
        for (int k = 0; k < kBins; ++k)
            a[static_cast<size_t>(k) * kStftFrames + t] =
                std::sqrt(spectrum[k] * spectrum[k] + spectrum[kBins + k] * spectrum[kBins + k]);
    }
    int t = kStftFrames;
    std::vector<float> b;
    for (const Conv& c : w.encoder) {
        b.assign(static_cast<size_t>(c.out) * t, 0.0f);
        int t_out = 0;
        conv_relu(c, a.data(), t, b.data(), t_out);
        t = t_out;
        a.swap(b);
    }
    // The encoder ends with one time step of kHidden channels: the LSTM's input.
    std::array<float, 4 * kHidden> gates, recurrent;
    kernels::matvec_f32(w.w_ih.data(), kHidden, 0, 4 * kHidden, a.data(), w.b.data(), gates.data());
    kernels::matvec_f32(w.w_hh.data(), kHidden, 0, 4 * kHidden, state.h.data(), nullptr, recurrent.data());
    for (int i = 0; i < kHidden; ++i) {
        const float in = sigmoid(gates[i] + recurrent[i]);
        const float forget = sigmoid(gates[kHidden + i] + recurrent[kHidden + i]);
        const float cell = std::tanh(gates[2 * kHidden + i] + recurrent[2 * kHidden + i]);
        const float out = sigmoid(gates[3 * kHidden + i] + recurrent[3 * kHidden + i]);
        state.c[i] = forget * state.c[i] + in * cell;
        state.h[i] = out * std::tanh(state.c[i]);
    }
    std::array<float, kHidden> relu;
    for (int i = 0; i < kHidden; ++i) relu[i] = std::max(state.h[i], 0.0f);
    return sigmoid(kernels::dot(relu.data(), w.head.data(), kHidden) + w.head_bias);
}

std::vector<float> VoiceDetector::speech_probabilities(std::span<const float> samples) const {
    VoiceStream stream(*this);
    std::vector<float> out = stream.push(samples);
    for (float p : stream.finish()) out.push_back(p);
    return out;
}

std::vector<SpeechSpan> VoiceDetector::speech_spans(std::span<const float> samples,
                                                    const SpeechOptions& options) const {
    return speech_spans_of(speech_probabilities(samples), static_cast<double>(samples.size()) / 16000.0, options);
}

std::vector<float> VoiceStream::push(std::span<const float> samples) {
    std::vector<float> out;
    size_t used = 0;
    if (!pending_.empty()) {
        used = std::min(samples.size(), kVadFrameSamples - pending_.size());
        pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(used));
        if (pending_.size() < kVadFrameSamples) return out;
        out.push_back(detector_->frame_probability(
            std::span<const float, kVadFrameSamples>(pending_.data(), kVadFrameSamples), state_));
        pending_.clear();
    }
    for (; samples.size() - used >= kVadFrameSamples; used += kVadFrameSamples)
        out.push_back(detector_->frame_probability(samples.subspan(used).first<kVadFrameSamples>(), state_));
    pending_.assign(samples.begin() + static_cast<std::ptrdiff_t>(used), samples.end());
    return out;
}

std::vector<float> VoiceStream::finish() {
    if (pending_.empty()) return {};
    pending_.resize(kVadFrameSamples, 0.0f);
    const float p = detector_->frame_probability(
        std::span<const float, kVadFrameSamples>(pending_.data(), kVadFrameSamples), state_);
    pending_.clear();
    return {p};
}

std::vector<SpeechSpan> speech_spans_of(std::span<const float> probabilities, double audio_seconds,
                                        const SpeechOptions& o) {
    std::vector<SpeechSpan> spans;
    bool speaking = false;
    double start = 0.0, silent_since = -1.0;
    const auto close = [&](double end) {
        if (end - start >= o.min_speech_seconds) spans.push_back({start, end});
        speaking = false;
        silent_since = -1.0;
    };
    for (size_t i = 0; i < probabilities.size(); ++i) {
        const double at = static_cast<double>(i) * kVadFrameSeconds;
        const float p = probabilities[i];
        if (!speaking) {
            if (p >= o.threshold) {
                speaking = true;
                start = at;
            }
            continue;
        }
        if (p >= o.threshold) {
            silent_since = -1.0;
        } else if (p < o.release) {
            if (silent_since < 0.0) silent_since = at;
            if (at + kVadFrameSeconds - silent_since >= o.min_silence_seconds) close(silent_since);
        }
    }
    if (speaking)
        close(silent_since >= 0.0 ? silent_since : static_cast<double>(probabilities.size()) * kVadFrameSeconds);
    // Padded, merged where the padding makes them touch, and kept inside the audio.
    std::vector<SpeechSpan> out;
    for (SpeechSpan s : spans) {
        s.start = std::max(0.0, s.start - o.pad_seconds);
        s.end = std::min(audio_seconds, s.end + o.pad_seconds);
        if (s.end <= s.start) continue;
        if (!out.empty() && s.start <= out.back().end) {
            out.back().end = std::max(out.back().end, s.end);
        } else {
            out.push_back(s);
        }
    }
    return out;
}

std::vector<double> speech_clip_timestamps(std::span<const SpeechSpan> spans, std::span<const double> clips,
                                           double duration) {
    std::vector<SpeechSpan> speech;
    for (SpeechSpan s : spans) {
        s.start = std::max(0.0, s.start - kSkipPadSeconds);
        s.end = std::min(duration, s.end + kSkipPadSeconds);
        if (!speech.empty() && s.start - speech.back().end < kSkipMinSilenceSeconds) {
            speech.back().end = std::max(speech.back().end, s.end);
        } else if (s.end > s.start) {
            speech.push_back(s);
        }
    }
    std::vector<SpeechSpan> wanted;
    for (size_t i = 0; i < clips.size(); i += 2)
        wanted.push_back({clips[i], i + 1 < clips.size() ? clips[i + 1] : duration});
    if (wanted.empty()) wanted.push_back({0.0, duration});
    std::vector<double> out;
    for (const SpeechSpan& w : wanted)
        for (const SpeechSpan& s : speech) {
            const double start = std::max(w.start, s.start), end = std::min(w.end, s.end);
            if (end > start) {
                out.push_back(start);
                out.push_back(end);
            }
        }
    if (out.empty()) out = {0.0, 0.0};
    return out;
}

}  // namespace lumaro::whisper
