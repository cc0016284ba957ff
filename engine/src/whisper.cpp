// The public entry points: each turns the library's exceptions into an Error the user can act on.
#include "lumaro/whisper.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <vector>

#include "alignment.h"
#include "audio.h"
#include "blas.h"
#include "cancel.h"
#include "checkpoint.h"
#include "kernels.h"
#include "mel.h"
#include "mel_frames.h"
#include "model.h"
#include "lumaro/cpu_cores.h"
#include "speech_spans.h"
#include "lumaro/model_files.h"
#include "thread_pool.h"
#include "tokenizer.h"
#include "transcribe.h"
#include "voice_gate.h"
#include "vad.h"

namespace lumaro::whisper {

struct Whisper::Impl {
    Impl(Model m, Tokenizer t, int threads)
        : model(std::move(m)), tokenizer(std::move(t)), n_threads(threads), pool(threads), state(model.dims()) {}
    Model model;
    Tokenizer tokenizer;
    int n_threads;
    ThreadPool pool;
    RunState state;
};

namespace {

DownloadOptions download_options(const LoadParams& params) {
    DownloadOptions d;
    d.base_url = params.download_base;
    d.progress = params.download_progress;
    return d;
}

}  // namespace

std::filesystem::path default_model_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return ".";
    return std::filesystem::path(home) / ".cache" / "whisper";
}

Result<std::filesystem::path> find_model_file(const std::string& name, const std::filesystem::path& dir,
                                              const LoadParams& params) {
    const ModelInfo* info = lumaro::whisper::find_model(name);
    if (info == nullptr) {
        std::error_code ec;
        const std::filesystem::path own = dir / (name + ".pt");
        if (own_model_name(name) && std::filesystem::is_regular_file(own, ec)) return own;
        return Error{ErrorCode::model, unknown_model_message(name, dir)};
    }
    // A file already in the cache is used as it is: the app places tiny.pt there itself, and
    // hashing a multi-gigabyte file at every load would cost seconds. Downloads are always checked.
    const std::filesystem::path present = dir / std::string(info->file_name);
    std::error_code ec;
    if (std::filesystem::is_regular_file(present, ec)) return present;
    if (!params.allow_download) {
        return Error{ErrorCode::not_downloaded, "The model \"" + name + "\" is not on this computer (no " +
                                                    std::string(info->file_name) + " in " + dir.string() + ")"};
    }
    return ensure_model_file(*info, dir, download_options(params));
}

std::string unknown_model_message(const std::string& name, const std::filesystem::path& dir) {
    std::string names;
    const std::vector<ModelInfo>& table = official_models();
    for (size_t i = 0; i < table.size(); ++i) {
        if (i > 0) names += i + 1 == table.size() ? " or " : ", ";
        names += table[i].name;
    }
    return "Unknown model \"" + name + "\". Choose one of " + names +
           ", or place a checkpoint of your own as <name>.pt in " + dir.string() + ".";
}

static_assert(static_cast<int>(ComputeType::int8) == static_cast<int>(kernels::Precision::int8) &&
              static_cast<int>(ComputeType::bfloat16) == static_cast<int>(kernels::Precision::bfloat16));

std::optional<ComputeType> parse_compute_type(std::string_view name) {
    for (size_t i = 0; i < std::size(kComputeTypeNames); ++i)
        if (name == kComputeTypeNames[i]) return static_cast<ComputeType>(i);
    return std::nullopt;
}

const char* compute_type_name(ComputeType type) { return kComputeTypeNames[static_cast<size_t>(type)]; }

ComputeType faster_compute_type() {
    const kernels::CpuFlags cpu = kernels::cpu_flags();
    return cpu.avx512_vnni || cpu.avx_vnni ? ComputeType::int8 : ComputeType::float32;
}

Result<Whisper> Whisper::load(const std::filesystem::path& checkpoint, const LoadParams& params) {
    const int threads = params.threads < 1 ? default_threads() : params.threads;
    std::optional<Model> model;
    try {
        model.emplace(Model::load(checkpoint, static_cast<kernels::Precision>(params.compute_type)));
    } catch (const std::exception& e) {
        return Error{ErrorCode::model, "cannot load model: " + std::string(e.what())};
    }
    // An official file takes its model's alignment heads, unless its dims say it is something else.
    for (const ModelInfo& info : official_models()) {
        if (info.file_name != checkpoint.filename().string() || info.alignment_heads.empty()) continue;
        try {
            model->set_alignment_heads(parse_alignment_heads(info.alignment_heads, model->dims()));
        } catch (const std::invalid_argument&) {
        }
        break;
    }
    const bool multilingual = model->multilingual();
    std::filesystem::path dir = params.vocabulary_dir.empty() ? checkpoint.parent_path() : params.vocabulary_dir;
    if (dir.empty()) dir = ".";
    std::filesystem::path vocab = dir / std::string(vocabulary_info(multilingual).file_name);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(vocab, ec)) {
        if (!params.allow_download) {
            return Error{ErrorCode::not_downloaded, "The vocabulary " + vocab.filename().string() +
                                                        " is not on this computer (not in " + dir.string() + ")"};
        }
        Result<std::filesystem::path> fetched = ensure_vocabulary(multilingual, dir, download_options(params));
        if (!fetched) return fetched.error();
        vocab = std::move(*fetched);
    }
    try {
        Tokenizer tokenizer = Tokenizer::load(vocab, model->dims().n_vocab);
        return Whisper(std::make_unique<Impl>(std::move(*model), std::move(tokenizer), threads));
    } catch (const std::exception& e) {
        return Error{ErrorCode::vocabulary, "cannot load the vocabulary: " + std::string(e.what())};
    }
}

Whisper::Whisper(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Whisper::Whisper(Whisper&&) noexcept = default;
Whisper& Whisper::operator=(Whisper&&) noexcept = default;
Whisper::~Whisper() = default;

bool Whisper::multilingual() const { return impl_->model.multilingual(); }

namespace {

// Ten minutes of frames (19 MB at 80 bins) stay in memory; a longer recording's go to a file.
constexpr size_t kMemoryFrames = 10 * 60 * (kSampleRate / kHopLength);

Result<TranscribeParams> checked_params(const Model& model, const Tokenizer& tokenizer,
                                        const TranscribeParams& params) {
    if (params.task != "transcribe" && params.task != "translate")
        return Error{ErrorCode::invalid_argument,
                     "unknown task \"" + params.task + "\"; expected transcribe or translate"};
    if ((params.beam_size && *params.beam_size < 1) || (params.best_of && *params.best_of < 1))
        return Error{ErrorCode::invalid_argument, "beam_size and best_of must be at least 1"};
    if (params.patience && !(*params.patience > 0.0))
        return Error{ErrorCode::invalid_argument, "patience must be above 0"};
    if (params.length_penalty && !(*params.length_penalty >= 0.0 && *params.length_penalty <= 1.0))
        return Error{ErrorCode::invalid_argument, "length_penalty must be between 0 and 1"};
    for (double t : params.clip_timestamps)
        if (!(t >= 0.0)) return Error{ErrorCode::invalid_argument, "clip timestamps must be seconds of at least 0"};
    TranscribeParams p = params;
    if (p.language) {
        if (*p.language == "auto" || p.language->empty()) {
            p.language.reset();
        } else if (!model.multilingual()) {
            // English-only models have no language or task tokens: the reference decodes them as English.
            p.language = "en";
        } else if (tokenizer.language_token(*p.language) < 0) {
            return Error{ErrorCode::invalid_argument, "unknown language \"" + *p.language + "\""};
        }
    }
    return p;
}

// The detector of a batched transcription's pauses; none when the windows follow the timestamps.
std::unique_ptr<SpeechDetector> pause_detector(const TranscribeParams& p) {
    if (!batches_windows(p)) return nullptr;
    std::unique_ptr<SpeechDetector> detector = p.speech_detector ? p.speech_detector() : nullptr;
    return detector ? std::move(detector) : energy_gate();
}

Transcript transcribe_at_pauses(Whisper::Impl& m, const MelFrames& mel, const TranscribeParams& p,
                                SpeechDetector& detector) {
    const std::vector<std::pair<int32_t, int32_t>> windows =
        windows_at_pauses(detector.finish(), mel.n_frames() - kNFrames);
    return transcribe_windows(m.model, m.tokenizer, mel, windows, p, m.state, m.pool);
}

// The speech the finder found, unless the caller gave its own; and what the voice detector heard:
// reported, and unless told otherwise the clips of the speech alone.
void hear(TranscribeParams& p, SpeechFinder& finder) {
    std::vector<SpeechSpan> spans = finder.finish();
    const auto* voice = dynamic_cast<const VoiceSpeechFinder*>(&finder);
    if (voice != nullptr) {
        if (p.speech_heard) p.speech_heard(voice->probabilities());
        if (p.skip_without_speech)
            p.clip_timestamps = speech_clip_timestamps(spans, p.clip_timestamps, voice->seconds());
    }
    if (!p.speech) p.speech = std::move(spans);
}

}  // namespace

Result<Transcript> Whisper::transcribe_file(const std::filesystem::path& audio, const TranscribeParams& params,
                                            const std::string& ffmpeg) {
    Impl& m = *impl_;
    Result<TranscribeParams> p = checked_params(m.model, m.tokenizer, params);
    if (!p) return p.error();
    // The samples are never held whole: each block goes through the spectrogram as it is decoded,
    // and the frames, which can only be scaled once the whole file's maximum is known, are spooled.
    const int n_mels = m.model.dims().n_mels;
    MelSpool spool(n_mels, kMemoryFrames);
    std::unique_ptr<SpeechDetector> detector = pause_detector(*p);
    // One finder hears the same blocks as the spectrogram, so the file is still read once; the
    // detector's, when there is one, also decides what is skipped.
    const std::unique_ptr<SpeechFinder> finder = default_speech_finder(p->voice_detector);
    try {
        MelStream stream(n_mels, kNSamples, m.n_threads,
                         [&](const float* frames, size_t count) { spool.append(frames, count); });
        decode_audio(
            audio,
            [&](std::span<const float> block) {
                stream.push(block);
                if (detector) detector->push(block);
                finder->push(block);
            },
            ffmpeg, params.cancel);
        stream.finish();
        spool.finish(stream.max());
        hear(*p, *finder);
    } catch (const AudioError& e) {
        return Error{ErrorCode::audio, e.what()};
    } catch (const Cancelled&) {
        return Error{ErrorCode::cancelled, std::string(kCancelledMessage)};
    } catch (const std::exception& e) {
        return Error{ErrorCode::internal, "Could not transcribe \"" + audio.filename().string() + "\": " + e.what()};
    }
    try {
        throw_if_cancelled(params.cancel);
        // Skipping what has no speech sets clips, which only the sequential path follows.
        if (detector && batches_windows(*p)) return transcribe_at_pauses(m, spool, *p, *detector);
        return transcribe(m.model, m.tokenizer, spool, *p, m.state, m.pool);
    } catch (const Cancelled&) {
        return Error{ErrorCode::cancelled, std::string(kCancelledMessage)};
    } catch (const std::exception& e) {
        return Error{ErrorCode::internal, "transcription failed: " + std::string(e.what())};
    }
}

Result<Transcript> Whisper::transcribe_samples(std::span<const float> samples, const TranscribeParams& params) {
    Impl& m = *impl_;
    Result<TranscribeParams> p = checked_params(m.model, m.tokenizer, params);
    if (!p) return p.error();
    try {
        const std::unique_ptr<SpeechFinder> finder = default_speech_finder(p->voice_detector);
        finder->push(samples);
        hear(*p, *finder);
        const Mel mel = log_mel_spectrogram(samples, m.model.dims().n_mels, kNSamples, m.n_threads);
        if (std::unique_ptr<SpeechDetector> detector = pause_detector(*p)) {
            detector->push(samples);
            return transcribe_at_pauses(m, MelView(mel), *p, *detector);
        }
        return transcribe(m.model, m.tokenizer, mel, *p, m.state, m.pool);
    } catch (const Cancelled&) {
        return Error{ErrorCode::cancelled, std::string(kCancelledMessage)};
    } catch (const std::exception& e) {
        return Error{ErrorCode::internal, "transcription failed: " + std::string(e.what())};
    }
}

}  // namespace lumaro::whisper
