// `lumaro-whisper bench`: load, mel, encoder and decoder timings and peak memory on random-weight
// checkpoints of real sizes (tiny, base and small unless --sizes names others from the model table),
// which it writes itself. Each size runs in a fresh
// process (this program again, with an argument vector), so its peak memory is its own.
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_machine.h"
#include "blas.h"
#include "commands.h"
#include "decoder.h"
#include "encoder.h"
#include "kernels.h"
#include "lumaro/whisper.h"
#include "lumaro/base/child_process.h"
#include "mel.h"
#include "model.h"
#include "random_checkpoint.h"
#include "thread_pool.h"

namespace lumaro::whisper::tool {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, sep);)
        if (!item.empty()) out.push_back(item);
    return out;
}

long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// 60 s of a gliding tone under noise: enough structure for the mel, nothing depends on content.
std::vector<float> synthetic_audio(double seconds) {
    std::vector<float> a(static_cast<size_t>(seconds * kSampleRate));
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    double phase = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double t = static_cast<double>(i) / kSampleRate;
        phase += 2.0 * M_PI * (200.0 + 50.0 * std::sin(t)) / kSampleRate;
        a[i] = static_cast<float>(0.3 * std::sin(phase)) + noise(rng);
    }
    return a;
}

// Decodes exactly n_tokens after a 3-token start, taking the argmax each step (end-of-text is
// never taken, so every run does the same work). Returns seconds spent in the token steps.
double decode_fixed(const Model& model, DecoderState& state, int n_tokens, ThreadPool& pool) {
    state.reset();
    std::vector<int32_t> tokens{50258, 50259, 50359};
    std::vector<float> logits;
    const int32_t last = 2;
    decoder_forward(model, state, tokens, std::span(&last, 1), logits, pool);
    const auto t0 = Clock::now();
    for (int i = 0; i < n_tokens; ++i) {
        logits[50257] = -INFINITY;
        const int32_t next = static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        tokens.push_back(next);
        const int32_t row = 0;
        decoder_forward(model, state, std::span(&tokens.back(), 1), std::span(&row, 1), logits, pool);
    }
    return seconds_since(t0);
}

// The same for a beam of beams: each step decodes one token for every beam as one batch, then
// re-ranks the beams (a shifted order, so the caches really move). Returns seconds per step.
double decode_fixed_beam(const Model& model, DecoderState& state, int beams, int n_tokens, ThreadPool& pool) {
    state.reset();
    std::vector<int32_t> prompt{50258, 50259, 50359};
    std::vector<float> logits;
    const int32_t last = 2;
    decoder_forward(model, state, prompt, std::span(&last, 1), logits, pool);
    decoder_fork(state, beams);
    const size_t V = static_cast<size_t>(model.dims().n_vocab);
    std::vector<int32_t> next(static_cast<size_t>(beams)), sources(static_cast<size_t>(beams));
    for (int b = 0; b < beams; ++b) sources[static_cast<size_t>(b)] = b == 0 ? 0 : b - 1;
    logits.resize(V * static_cast<size_t>(beams));
    for (int b = 1; b < beams; ++b) std::copy_n(logits.begin(), V, logits.begin() + static_cast<std::ptrdiff_t>(b * V));
    const auto t0 = Clock::now();
    for (int i = 0; i < n_tokens; ++i) {
        for (int b = 0; b < beams; ++b) {
            float* row = logits.data() + static_cast<size_t>(b) * V;
            row[50257] = -INFINITY;
            next[static_cast<size_t>(b)] = static_cast<int32_t>(std::max_element(row, row + V) - row);
        }
        decoder_reorder(state, sources);
        decoder_forward_batch(model, state, next, logits, pool);
    }
    return seconds_since(t0) / n_tokens;
}

int run_one(const std::string& name, const std::filesystem::path& checkpoint, ComputeType type, int threads,
            int n_tokens, double peak_gflops, double copy_gbps, double mem_read_gbps) {
    ThreadPool pool(threads);
    auto t = Clock::now();
    const Model model = Model::load(checkpoint, static_cast<kernels::Precision>(type));
    const double load_s = seconds_since(t);

    const std::vector<float> audio = synthetic_audio(60.0);
    t = Clock::now();
    const Mel mel = log_mel_spectrogram(audio, model.dims().n_mels, kNSamples, threads);
    const double mel_s = seconds_since(t);

    EncoderState enc;
    std::vector<float> features, window(static_cast<size_t>(model.dims().n_mels) * kNFrames, 0.0f);
    for (int c = 0; c < mel.n_mels; ++c)
        std::copy_n(mel.data.begin() + static_cast<std::ptrdiff_t>(c) * mel.n_frames, kNFrames,
                    window.begin() + static_cast<std::ptrdiff_t>(c) * kNFrames);
    // A window's work before its first token: the encoder and the audio's keys and values for every
    // decoder layer.
    DecoderState dec(model.dims());
    // The audio's keys and values in the idle encoder's arena, as a transcription keeps them.
    encode(model, window, enc, pool, features);  // warm-up: first touch of the mapped weights
    decoder_set_audio(model, dec, features, pool, enc.arena);
    // The best of a few: other processes on the cores only ever add time.
    double encode_s = INFINITY;
    for (int i = 0; i < 4; ++i) {
        t = Clock::now();
        decoder_forget_audio(dec);
        encode(model, window, enc, pool, features);
        decoder_set_audio(model, dec, features, pool, enc.arena);
        encode_s = std::min(encode_s, seconds_since(t));
    }
    decode_fixed(model, dec, 8, pool);          // warm-up
    decode_fixed_beam(model, dec, 5, 8, pool);  // warm-up
    // Greedy and beam steps alternate and the best of three counts for each: the ratio of the two is
    // the figure of interest, and another process on the cores would otherwise tilt it.
    double token_s = INFINITY, beam_s = INFINITY;
    for (int rep = 0; rep < 3; ++rep) {
        token_s = std::min(token_s, decode_fixed(model, dec, n_tokens, pool) / n_tokens);
        beam_s = std::min(beam_s, decode_fixed_beam(model, dec, 5, n_tokens, pool));
    }

    // A whole 60 s transcription: mel, then two windows each encoded and decoded for n_tokens.
    t = Clock::now();
    const Mel whole = log_mel_spectrogram(audio, model.dims().n_mels, kNSamples, threads);
    const int content = whole.n_frames - kNFrames;
    for (int seek = 0; seek < content; seek += kNFrames) {
        const int count = std::min(kNFrames, content - seek);
        std::fill(window.begin(), window.end(), 0.0f);
        for (int c = 0; c < whole.n_mels; ++c)
            std::copy_n(whole.data.begin() + static_cast<std::ptrdiff_t>(c) * whole.n_frames + seek, count,
                        window.begin() + static_cast<std::ptrdiff_t>(c) * kNFrames);
        decoder_forget_audio(dec);
        encode(model, window, enc, pool, features);
        decoder_set_audio(model, dec, features, pool, enc.arena);
        decode_fixed(model, dec, n_tokens, pool);
    }
    const double whole_s = seconds_since(t);

    const double file_mb = static_cast<double>(model.checkpoint_bytes()) / 1e6;
    const double peak_mb = static_cast<double>(peak_rss_kib()) * 1024.0 / 1e6;
    const double enc_gflops = window_flops(model.dims()) / encode_s / 1e9;
    const double weights_gbps = token_weight_bytes(model) / token_s / 1e9;
    const double read_gbps = (token_weight_bytes(model) + token_cross_cache_bytes(model.dims())) / token_s / 1e9;
    std::printf(
        "%-6s %-8s %3d %7.0f %7.0f %7.3f %7.3f %8.3f %7.0f %6.0f %4.0f%% %8.2f %8.1f %9.1f %6.1f %4.0f%% %7.1f "
        "%4.0f%% %8.2f %8.2f %9.2f %7.0f %7.0f\n",
        name.c_str(), compute_type_name(type), threads, file_mb, static_cast<double>(model.weight_bytes()) / 1e6,
        load_s, mel_s, encode_s, enc_gflops, peak_gflops, 100.0 * enc_gflops / peak_gflops, token_s * 1000.0,
        weights_gbps, read_gbps, copy_gbps, 100.0 * read_gbps / copy_gbps, mem_read_gbps,
        100.0 * read_gbps / mem_read_gbps, beam_s * 1000.0, beam_s / token_s, whole_s, peak_mb, 1.2 * file_mb + 250.0);
    std::fflush(stdout);
    return 0;
}

struct BenchArgs {
    std::vector<std::string> sizes{"tiny", "base", "small"};
    std::vector<ComputeType> types{ComputeType::float32};
    std::filesystem::path dir;
    std::vector<int> threads{2};  // each size is run at each count
    int tokens = 100;
    std::string one_size, one_path;
    int download_mb = 0;
    // The parent's measurements, handed to each size's run.
    double peak_gflops = 0.0, copy_gbps = 0.0, read_gbps = 0.0;
};

}  // namespace

int run_bench(const std::vector<std::string>& args) {
    BenchArgs a;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& k = args[i];
        if (i + 1 >= args.size()) {
            std::cerr << "lumaro-whisper bench: " << k << " needs a value\n";
            return 2;
        }
        const std::string& v = args[++i];
        try {
            if (k == "--sizes")
                a.sizes = split(v, ',');
            else if (k == "--dir")
                a.dir = v;
            else if (k == "--threads") {
                a.threads.clear();
                for (const std::string& t : split(v, ',')) a.threads.push_back(std::max(1, std::stoi(t)));
                if (a.threads.empty()) throw std::invalid_argument("no thread count");
            } else if (k == "--compute_type") {
                a.types.clear();
                for (const std::string& name : split(v, ',')) {
                    const std::optional<ComputeType> type = parse_compute_type(name);
                    if (!type) {
                        std::cerr << "lumaro-whisper bench: --compute_type takes float32, int8 or bfloat16 (a list "
                                     "with commas), not '"
                                  << name << "'\n";
                        return 2;
                    }
                    a.types.push_back(*type);
                }
                if (a.types.empty()) a.types.push_back(ComputeType::float32);
            } else if (k == "--tokens")
                a.tokens = std::max(1, std::stoi(v));
            else if (k == "--run-one")
                a.one_size = v;
            else if (k == "--checkpoint")
                a.one_path = v;
            else if (k == "--peak-gflops")
                a.peak_gflops = std::stod(v);
            else if (k == "--copy-gbps")
                a.copy_gbps = std::stod(v);
            else if (k == "--read-gbps")
                a.read_gbps = std::stod(v);
            else if (k == "--download-mb")
                a.download_mb = std::max(1, std::stoi(v));
            else {
                std::cerr << "lumaro-whisper bench: unknown option " << k << "\n";
                return 2;
            }
        } catch (const std::exception&) {
            std::cerr << "lumaro-whisper bench: " << k << " takes a number\n";
            return 2;
        }
    }
    try {
        if (!a.one_size.empty())
            return run_one(a.one_size, a.one_path, a.types.front(), a.threads.front(), a.tokens, a.peak_gflops,
                           a.copy_gbps, a.read_gbps);
        for (const std::string& s : a.sizes)
            if (!real_model_sizes().count(s)) {
                std::cerr << "lumaro-whisper bench: unknown size " << s << "\n";
                return 2;
            }
        bool temporary = false;
        if (a.dir.empty()) {
            std::string tmpl = (std::filesystem::temp_directory_path() / "lumaro-bench-XXXXXX").string();
            if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
            a.dir = tmpl;
            temporary = true;
        }
        std::filesystem::create_directories(a.dir);
        if (a.download_mb > 0) {
            const int status = run_download_bench(a.download_mb, a.dir);
            if (temporary) std::filesystem::remove_all(a.dir);
            return status;
        }
        std::string thread_list;
        for (int t : a.threads) thread_list += (thread_list.empty() ? "" : ",") + std::to_string(t);
        std::printf("threads %s, %d decoded tokens per window, random float16 weights in %s\n", thread_list.c_str(),
                    a.tokens, a.dir.c_str());
        // Every figure below depends on these kernels, and an OPENBLAS_CORETYPE in the environment
        // (some machines set one for other programs' sake) overrides the choice we would make.
        std::string blas_kernels = blas::core_name();
        const char* preferred = blas::preferred_core_type(kernels::active_path() >= kernels::Path::avx512);
        if (preferred && strcasecmp(blas_kernels.c_str(), preferred))
            blas_kernels += std::string(" (OPENBLAS_CORETYPE from the environment; without it ") + preferred + ")";
        std::printf("OpenBLAS kernels: %s\n", blas_kernels.c_str());
        std::printf(
            "machine figures on the same threads just before each size: sgemm peak GFLOP/s, copy GB/s "
            "(read + written), read-only GB/s\n");
        std::printf("kernels: %s\n", kernels::path_name(kernels::active_path()));
        std::printf("%-6s %-8s %3s %7s %7s %7s %7s %8s %7s %6s %5s %8s %8s %9s %6s %5s %7s %5s %8s %8s %9s %7s %7s\n",
                    "model", "compute", "thr", "file MB", "wts MB", "load s", "mel s", "window s", "GFLOP/s", "sgemm",
                    "", "token ms", "wts GB/s", "read GB/s", "copy", "", "rd-only", "", "beam5 ms", "x greedy",
                    "60s-run s", "peak MB", "limit MB");
        std::fflush(stdout);
        int status = 0;
        for (const std::string& s : a.sizes) {
            const std::filesystem::path path = a.dir / ("bench-" + s + ".pt");
            if (!std::filesystem::exists(path)) write_random_checkpoint(path, real_model_sizes().at(s), 1234);
            for (const int threads : a.threads) {
                {
                    // Measured here, in this process, so each size's peak memory stays its own; just
                    // before the size runs, so both see the same load from other processes.
                    ThreadPool pool(threads);
                    a.peak_gflops = measure_sgemm_gflops(pool);
                    a.copy_gbps = measure_copy_gbps(pool);
                    a.read_gbps = measure_read_gbps(pool);
                }
                // The compute types one after the other on the same machine figures, so their ratios
                // are of one moment's load.
                for (const ComputeType type : a.types) {
                    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
                    auto child = base::ChildProcess::spawn(
                        {.program = self,
                         .args = {"bench", "--run-one", s, "--checkpoint", path.string(), "--compute_type",
                                  compute_type_name(type), "--threads", std::to_string(threads), "--tokens",
                                  std::to_string(a.tokens), "--peak-gflops", std::to_string(a.peak_gflops),
                                  "--copy-gbps", std::to_string(a.copy_gbps), "--read-gbps",
                                  std::to_string(a.read_gbps)}});
                    if (!child) throw std::runtime_error("cannot start " + self);
                    const auto ws = child->wait();
                    if (!ws || !WIFEXITED(*ws) || WEXITSTATUS(*ws) != 0) status = 1;
                }
            }
        }
        if (temporary) std::filesystem::remove_all(a.dir);
        return status;
    } catch (const std::exception& e) {
        std::cerr << "lumaro-whisper bench: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace lumaro::whisper::tool
