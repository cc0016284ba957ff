// Silero VAD v5's 16 kHz network, as its ONNX graph computes it: the frame and its context,
// reflect-padded on the right, through a short-time Fourier transform written as a convolution
// (258 filters of 256 taps, hop 128: real and imaginary halves of 129 bins), the magnitudes through
// four convolutions with ReLU (strides 1, 2, 2, 1), one LSTM cell step, then ReLU, a 1x1
// convolution and a sigmoid.
#include "vad.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "blas.h"
#include "kernels.h"
#include "mapped_file.h"
#include "onnx_reader.h"

namespace lumaro::whisper {

namespace {

// Turns 16 kHz audio into a speech probability for each 512-sample frame, and those into spans and
// clip times in seconds. Loading copies the weights out of the ONNX graph once, checking shapes;
// after that they are only read, and what changes from frame to frame lives in the caller's
// VoiceState. Both the one-shot calls and the block-by-block stream end in the same batched
// network pass, so frames must be given in time order with one state per recording. The span and
// clip functions work on plain numbers and need no detector.
constexpr int kInput = kVadContextSamples + kVadFrameSamples;  // 576
constexpr int kFilter = 256, kHop = 128, kPad = 64;
constexpr int kBins = kFilter / 2 + 1;                             // 129
// (576 + 64 - 256) / 128 + 1 = 4 windows, starting at samples 0, 128, 256 and 384; the last ends
// exactly at 640, the end of the padding.
constexpr int kStftFrames = (kInput + kPad - kFilter) / kHop + 1;  // 4
// Must equal the size of h and c in VoiceState, which the LSTM loop indexes up to this bound.
constexpr int kHidden = 128;

struct Conv {
    int in = 0, out = 0, stride = 1;
    std::vector<float> weight;  // (out, in * 3), PyTorch's (out, in, k) flattened
    std::vector<float> bias;    // (out)
};

// With kernel 3 and padding 1 these take the 4 Fourier steps to 4, 2, 1 and 1, which is how each
// frame reaches the LSTM as a single time step.
constexpr std::array<int, 4> kConvStrides{1, 2, 2, 1};

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

}  // namespace

// Defined here and only declared in the header, so the layout of the weights can change without
// touching users of VoiceDetector.
struct VoiceDetector::Weights {
    std::vector<float> basis;  // (2 * kBins, kFilter)
    std::array<Conv, 4> encoder;
    std::vector<float> w_ih, w_hh;  // (4 * kHidden, kHidden), gates i, f, g, o
    // The two biases are added into the same gate sum at each step, so they are summed once at
    // load.
    std::vector<float> b;           // b_ih + b_hh
    std::vector<float> head;        // (kHidden)
    float head_bias = 0.0f;
};

namespace {

// The result refers into g and lasts no longer than it. The exact shape check matters because the
// products below take their sizes from the constants and not from the tensors.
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
    // Tests this graph before its subgraphs, depth first. A basis of another shape does not end
    // the search; it goes on into the branches below. The pointer returned belongs to the graph
    // passed in.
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
    // Input and output channels of each layer: each input count equals the output count before it,
    // the first is the number of bins and the last is kHidden.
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

// x (n, t_in, in) -> y (n, t_out, out) for n frames at once: kernel 3, padding 1, then ReLU. Each
// output step's inputs are laid out as a row in PyTorch's (in, k) order, so one product does all.
int conv_relu(const Conv& c, const std::vector<float>& x, int n, int t_in, std::vector<float>& columns,
              std::vector<float>& y) {
    const int t_out = (t_in - 1) / c.stride + 1;
    const int width = c.in * 3;
    const size_t rows = static_cast<size_t>(n) * t_out;
    // Zeroed on every call because the buffer is shared by the four layers: taps that fall outside
    // the input are skipped below and must read as zero padding.
    columns.assign(rows * width, 0.0f);
    for (int f = 0; f < n; ++f)
        for (int t = 0; t < t_out; ++t) {
            float* row = columns.data() + (static_cast<size_t>(f) * t_out + t) * width;
            for (int k = 0; k < 3; ++k) {
                // Tap k of step t, shifted by one for the padding. With stride 2 and 4 input
                // steps, t = 0 reads -1, 0, 1 (the first skipped) and t = 1 reads 1, 2, 3.
                const int at = t * c.stride + k - 1;
                if (at < 0 || at >= t_in) continue;
                const float* in = x.data() + (static_cast<size_t>(f) * t_in + at) * c.in;
                for (int i = 0; i < c.in; ++i) row[i * 3 + k] = in[i];
            }
        }
    y.resize(rows * c.out);
    // The bias goes in first and the product is added onto it (the second 1.0f). This also
    // overwrites whatever an earlier layer left in y.
    for (size_t r = 0; r < rows; ++r) std::copy(c.bias.begin(), c.bias.end(), y.begin() + r * c.out);
    blas::gemm_nt(static_cast<int>(rows), c.out, width, 1.0f, columns.data(), width, c.weight.data(), width, 1.0f,
                  y.data(), c.out);
    for (float& v : y) v = std::max(v, 0.0f);
    return t_out;
}

// Frames handed to the products at once: enough to keep them efficient, few enough to stay in cache.
constexpr size_t kBatchFrames = 64;

}  // namespace

// Anything thrown while mapping, parsing or checking shapes becomes an Error here. The weights are
// copied into vectors of their own, so the mapping can close on return.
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
// These are defaulted here, where Weights is complete, since unique_ptr needs the full type to
// delete it. A moved-from detector holds no weights and may only be assigned to or destroyed; a
// VoiceStream keeps the address of its detector, so that one must stay in place.
VoiceDetector::VoiceDetector(VoiceDetector&&) noexcept = default;
VoiceDetector& VoiceDetector::operator=(VoiceDetector&&) noexcept = default;
VoiceDetector::~VoiceDetector() = default;

float VoiceDetector::frame_probability(std::span<const float, kVadFrameSamples> frame, VoiceState& state) const {
    return frame_probabilities(frame, state).front();
}

std::vector<float> VoiceDetector::frame_probabilities(std::span<const float> frames, VoiceState& state) const {
    // An empty span passes and gives an empty result with the state untouched; VoiceStream::push
    // relies on that when no whole frame is left.
    if (frames.size() % kVadFrameSamples != 0)
        throw std::invalid_argument("frame_probabilities takes whole frames of 512 samples");
    std::vector<float> out;
    out.reserve(frames.size() / kVadFrameSamples);
    // 100 frames go as 64 and then 36. The second batch takes up the state the first one left, so
    // the split does not break the sequence.
    for (size_t at = 0; at < frames.size(); at += kBatchFrames * kVadFrameSamples)
        batch(frames.subspan(at, std::min(kBatchFrames * kVadFrameSamples, frames.size() - at)), state, out);
    return out;
}

// Everything before the LSTM depends on one frame and its context alone, so a batch of frames goes
// through it as matrix products; only the LSTM steps one frame after another.
void VoiceDetector::batch(std::span<const float> frames, VoiceState& state, std::vector<float>& out) const {
    const Weights& w = *weights_;
    const int n = static_cast<int>(frames.size() / kVadFrameSamples);
    // Each frame's input: the context, the frame, and the right edge reflected (without repeating
    // the last sample); its Fourier windows as rows of (n * kStftFrames, kFilter).
    std::array<float, kInput + kPad> x;
    std::vector<float> windows(static_cast<size_t>(n) * kStftFrames * kFilter);
    for (int f = 0; f < n; ++f) {
        const std::span<const float> frame =
            frames.subspan(static_cast<size_t>(f) * kVadFrameSamples, kVadFrameSamples);
        std::copy(state.context.begin(), state.context.end(), x.begin());
        std::copy(frame.begin(), frame.end(), x.begin() + kVadContextSamples);
        // Fills x[576] from x[574] down to x[639] from x[511]; x[575], the last sample, is the
        // mirror's axis.
        for (int j = 0; j < kPad; ++j) x[kInput + j] = x[kInput - 2 - j];
        // Only after the old context has been copied into x: the next frame in this loop, or the
        // next call, reads this one's last 64 samples from here.
        std::copy(frame.end() - kVadContextSamples, frame.end(), state.context.begin());
        for (int t = 0; t < kStftFrames; ++t)
            std::copy_n(x.begin() + t * kHop, kFilter,
                        windows.begin() + (static_cast<ptrdiff_t>(f) * kStftFrames + t) * kFilter);
    }
    const int rows = n * kStftFrames;
    std::vector<float> spectrum(static_cast<size_t>(rows) * 2 * kBins);
    blas::gemm_nt(rows, 2 * kBins, kFilter, 1.0f, windows.data(), kFilter, w.basis.data(), kFilter, 0.0f,
                  spectrum.data(), 2 * kBins);
    std::vector<float> a(static_cast<size_t>(rows) * kBins), b, columns;  // (n, t, channels)
    for (int r = 0; r < rows; ++r) {
        // One row holds the 129 real parts, then the 129 imaginary parts.
        const float* re = spectrum.data() + static_cast<size_t>(r) * 2 * kBins;
        for (int k = 0; k < kBins; ++k)
            a[static_cast<size_t>(r) * kBins + k] = std::sqrt(re[k] * re[k] + re[kBins + k] * re[kBins + k]);
    }
    int t = kStftFrames;
    // After each swap a holds the newest output and b is scratch for the next layer. t must be
    // carried along, since the strides shorten it.
    for (const Conv& c : w.encoder) {
        t = conv_relu(c, a, n, t, columns, b);
        a.swap(b);
    }
    // The encoder ends with one time step of kHidden channels a frame: the LSTM's inputs.
    std::vector<float> gates(static_cast<size_t>(n) * 4 * kHidden);
    for (int f = 0; f < n; ++f)
        std::copy(w.b.begin(), w.b.end(), gates.begin() + static_cast<ptrdiff_t>(f) * 4 * kHidden);
    // The input's share of all four gates, for the whole batch at once. The share of the previous
    // h is added frame by frame below, as it is not known until the frame before is done.
    blas::gemm_nt(n, 4 * kHidden, kHidden, 1.0f, a.data(), kHidden, w.w_ih.data(), kHidden, 1.0f, gates.data(),
                  4 * kHidden);
    std::array<float, 4 * kHidden> recurrent;
    std::array<float, kHidden> relu;
    for (int f = 0; f < n; ++f) {
        const float* g = gates.data() + static_cast<size_t>(f) * 4 * kHidden;
        // Taken in full from the previous h before the inner loop overwrites h in place.
        kernels::matvec_f32(w.w_hh.data(), kHidden, 0, 4 * kHidden, state.h.data(), nullptr, recurrent.data());
        for (int i = 0; i < kHidden; ++i) {
            const float in = sigmoid(g[i] + recurrent[i]);
            const float forget = sigmoid(g[kHidden + i] + recurrent[kHidden + i]);
            const float cell = std::tanh(g[2 * kHidden + i] + recurrent[2 * kHidden + i]);
            const float output = sigmoid(g[3 * kHidden + i] + recurrent[3 * kHidden + i]);
            // The cell is updated before h, which is computed from the new cell value.
            state.c[i] = forget * state.c[i] + in * cell;
            state.h[i] = output * std::tanh(state.c[i]);
            // The ReLU feeds only the output layer; state.h keeps its negative values for the next
            // frame.
            relu[i] = std::max(state.h[i], 0.0f);
        }
        out.push_back(sigmoid(kernels::dot(relu.data(), w.head.data(), kHidden) + w.head_bias));
    }
}

// 1000 samples give two probabilities: one from push, and one from finish for the 488 left over,
// padded with 24 zeros.
std::vector<float> VoiceDetector::speech_probabilities(std::span<const float> samples) const {
    VoiceStream stream(*this);
    std::vector<float> out = stream.push(samples);
    for (float p : stream.finish()) out.push_back(p);
    return out;
}

std::vector<SpeechSpan> VoiceDetector::speech_spans(std::span<const float> samples,
                                                    const SpeechOptions& options) const {
    // The length comes from the samples and not the frames, so a padded last frame cannot push a
    // span past the audio: 1000 samples are 0.0625 s, their two frames 0.064 s.
    return speech_spans_of(speech_probabilities(samples), static_cast<double>(samples.size()) / 16000.0, options);
}

std::vector<float> VoiceStream::push(std::span<const float> samples) {
    std::vector<float> out;
    size_t used = 0;
    if (!pending_.empty()) {
        // Tops up the waiting frame first, so that frames reach the network in order. With 300
        // samples waiting and 700 arriving, 212 complete a frame and the other 488 wait.
        used = std::min(samples.size(), kVadFrameSamples - pending_.size());
        pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(used));
        // Still short of a frame, which means the whole block has been taken into pending_.
        if (pending_.size() < kVadFrameSamples) return out;
        out = detector_->frame_probabilities(pending_, state_);
        pending_.clear();
    }
    const size_t whole = (samples.size() - used) / kVadFrameSamples * kVadFrameSamples;
    for (float p : detector_->frame_probabilities(samples.subspan(used, whole), state_)) out.push_back(p);
    // Fewer than 512 samples remain here, which keeps the subtraction in the top-up above from
    // going negative.
    pending_.assign(samples.begin() + static_cast<std::ptrdiff_t>(used + whole), samples.end());
    return out;
}

// The state is not reset: it stays as the padded frame left it, so another recording needs a new
// VoiceStream.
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
    // A negative silent_since means no pause is running; otherwise it is the start of the first
    // quiet frame.
    double start = 0.0, silent_since = -1.0;
    const auto close = [&](double end) {
        // The length is judged before padding, so padding cannot save a short burst. At the
        // default 0.25 s a span needs 8 frames (0.256 s).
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
        // A frame between release and threshold matches neither branch: it neither starts a pause
        // nor ends one already running, whose time goes on counting.
        if (p >= o.threshold) {
            silent_since = -1.0;
        } else if (p < o.release) {
            if (silent_since < 0.0) silent_since = at;
            // Measured to the end of the current frame: at the default 0.1 s the fourth frame of a
            // pause (0.128 s) closes the span. It ends where the pause began, leaving the quiet
            // frames out.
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
        // With the default options the gap between spans is at least 0.128 s and the padding takes
        // 0.06 s of it, so spans merge here only under options with more padding or a shorter
        // minimum silence.
        if (!out.empty() && s.start <= out.back().end) {
            out.back().end = std::max(out.back().end, s.end);
        } else {
            out.push_back(s);
        }
    }
    return out;
}

// Expects spans in ascending order, since each is compared only with the last one kept.
std::vector<double> speech_clip_timestamps(std::span<const SpeechSpan> spans, std::span<const double> clips,
                                           double duration) {
    std::vector<SpeechSpan> speech;
    for (SpeechSpan s : spans) {
        s.start = std::max(0.0, s.start - kSkipPadSeconds);
        s.end = std::min(duration, s.end + kSkipPadSeconds);
        // The gap is taken between padded edges: speech ending at 10.0 and resuming at 12.3
        // becomes 10.2 and 12.1, 1.9 s apart, and is joined.
        if (!speech.empty() && s.start - speech.back().end < kSkipMinSilenceSeconds) {
            speech.back().end = std::max(speech.back().end, s.end);
        } else if (s.end > s.start) {
            speech.push_back(s);
        }
    }
    std::vector<SpeechSpan> wanted;
    // Clips {5, 10, 20} become 5 to 10 and 20 to the end of the audio.
    for (size_t i = 0; i < clips.size(); i += 2)
        wanted.push_back({clips[i], i + 1 < clips.size() ? clips[i + 1] : duration});
    if (wanted.empty()) wanted.push_back({0.0, duration});
    std::vector<double> out;
    for (const SpeechSpan& w : wanted)
        for (const SpeechSpan& s : speech) {
            // The overlap of each wanted clip with each stretch of speech: speech from 4 to 12
            // with clips {5, 8, 10, 20} gives 5, 8, 10, 12. Output follows the order of the clips.
            const double start = std::max(w.start, s.start), end = std::min(w.end, s.end);
            if (end > start) {
                out.push_back(start);
                out.push_back(end);
            }
        }
    // Also reached when the user's clips miss all speech. An empty list would not do, because in
    // this form it stands for the whole recording.
    if (out.empty()) out = {0.0, 0.0};
    return out;
}

}  // namespace lumaro::whisper
