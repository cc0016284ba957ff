// `lumaro-whisper batch`: many files with one loaded model, resumable and shardable, for archives
// and job arrays.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch_inputs.h"
#include "batch_outputs.h"
#include "batch_progress.h"
#include "commands.h"
#include "lumaro/base/version.h"
#include "transcribe_options.h"
#include "voice_detector_file.h"

namespace lumaro::whisper::tool {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kName = "lumaro-whisper batch: ";

constexpr const char* kUsageLine = R"(usage: lumaro-whisper batch [options] FILE|FOLDER... [--manifest LIST]

Folders are searched, sub-folders too, for audio and video files; hidden files are left out.
An input whose outputs exist with the same input and settings is skipped, unless --force.
One JSON line a file on standard output (or in --report): path, status (done, skipped or failed),
audio_seconds, seconds, error. Exit status 0 when no file failed, 3 when some did, 2 on a usage error,
1 when the model cannot be loaded or the report written.

)";
constexpr const char* kOwnHelp =
    R"(  --output_dir DIR                       outputs below DIR, in the inputs' folders below their root; default beside each input
  --manifest FILE                        more inputs, one path a line
  --root DIR                             name every input by its path below DIR (default: a folder's files below it, a file by its name)
  --report FILE                          the JSON lines in FILE instead of standard output
  --force                                transcribe inputs that are done too
  --shard I/N                            only the inputs of shard I (from 0) of N: FNV-1a of the name % N == I
  --shards N                             the number of shards when JOB_COMPLETION_INDEX says which this is
                                         (without --shard: SLURM_ARRAY_TASK_ID of SLURM_ARRAY_TASK_COUNT)
  -h, --help                             this help
  --version                              the version
)";

// Set by SIGTERM or SIGINT: Slurm's scancel and time limit, or a user's Ctrl-C. Process-wide because
// a signal handler can reach nothing else.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used from a signal handler");

void on_stop_signal(int) { stop_requested.store(true); }

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    // A second signal ends the process at once, for whoever does not want to wait for the file.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

struct BatchOptions {
    TranscribeOptions transcribe;
    InputRequest inputs;
    std::optional<fs::path> report;
    std::optional<Shard> shard;
    std::optional<uint64_t> shards;
    bool force = false;
};

BatchOptions parse(const std::vector<std::string>& args) {
    BatchOptions b;
    ExtraOptions extra;
    extra.flags = {"force"};
    extra.take = [&](const std::string& name, const std::string& value) {
        if (name == "force")
            b.force = true;
        else if (name == "manifest")
            b.inputs.manifest = value;
        else if (name == "root")
            b.inputs.root = value;
        else if (name == "report")
            b.report = value;
        else if (name == "shard") {
            base::Result<Shard> s = parse_shard(value);
            if (!s) throw UsageError{s.error().message};
            b.shard = *s;
        } else if (name == "shards") {
            const double n = parse_number(name, value);
            if (n < 1 || n != std::floor(n) || n > 1e9) throw UsageError{"--shards takes a whole number of at least 1"};
            b.shards = static_cast<uint64_t>(n);
        } else
            return false;
        return true;
    };
    b.transcribe = parse_transcribe_options(args, extra);
    b.inputs.paths = b.transcribe.files;
    return b;
}

double rounded_ms(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

struct Outcome {
    std::string status;  // done, skipped or failed
    std::optional<double> audio_seconds;
    std::optional<std::string> error;
    double loading_seconds = 0.0;  // of the model, when this input was the first to need it
};

// One input: skipped when done, else transcribed and its outputs written, then its record.
class Worker {
public:
    Worker(const BatchOptions& options, std::vector<Replacement> replacements, BatchProgress& progress)
        : o_(options),
          replacements_(std::move(replacements)),
          settings_(output_settings(options.transcribe)),
          formats_(chosen_formats(options.transcribe)),
          output_dir_(options.transcribe.output_dir_given ? std::optional<fs::path>(options.transcribe.output_dir)
                                                          : std::nullopt),
          progress_(progress) {}

    // Nothing when the model cannot be loaded: no later input could be done either.
    std::optional<Outcome> work(const BatchInput& input) {
        if (input.problem) return Outcome{"failed", std::nullopt, input.problem};
        const fs::path stem = output_stem(input, output_dir_);
        const std::optional<DoneRecord> record = read_record(stem);
        if (!o_.force && is_done(record, input.name, settings_, formats_, stem))
            return Outcome{"skipped", record->audio_seconds, std::nullopt};
        if (const std::optional<std::string> problem = input_problem(input.path.string()))
            return Outcome{"failed", std::nullopt, "cannot read the file: " + *problem};
        double loading_seconds = 0.0;
        if (!whisper_) {
            const auto loading = Clock::now();
            ProgressLine line(std::cerr);
            progress_.pause();
            // Compute nodes often reach no network, and a download per task would be one per shard.
            Result<Whisper> loaded = load_chosen_model(o_.transcribe, line, false);
            if (!loaded) {
                std::cerr << kName << loaded.error().message;
                if (loaded.error().code == ErrorCode::not_downloaded)
                    std::cerr << ". Batch never downloads: run lumaro-whisper transcribe once with the same --model "
                                 "and --model_dir on a machine that reaches the network";
                std::cerr << "\n";
                return std::nullopt;
            }
            whisper_.emplace(std::move(*loaded));
            loading_seconds = std::chrono::duration<double>(Clock::now() - loading).count();
        }
        Outcome outcome = transcribe(input, stem, record);
        outcome.loading_seconds = loading_seconds;
        return outcome;
    }

private:
    Outcome transcribe(const BatchInput& input, const fs::path& stem, const std::optional<DoneRecord>& record) {
        std::error_code ec;
        fs::create_directories(stem.parent_path().empty() ? fs::path(".") : stem.parent_path(), ec);
        if (ec) return Outcome{"failed", std::nullopt, "cannot make the output folder: " + ec.message()};
        // A record of other settings must not outlive the outputs it described, should this run die
        // between their replacement and the new record.
        if (record) fs::remove(record_path(stem), ec);

        TranscribeParams p = o_.transcribe.params;
        double audio_seconds = 0.0;
        p.audio_progress = [&](double done, double total) {
            audio_seconds = total;
            progress_.file_fraction(total > 0 ? done / total : 0.0);
        };
        p.cancel = &stop_requested;
        Result<Transcript> t = whisper_->transcribe_file(input.path, p);
        if (!t) {
            if (stop_requested.load()) return Outcome{"failed", std::nullopt, "stopped by a signal before it was done"};
            return Outcome{"failed", std::nullopt, t.error().message};
        }
        apply_replacements(*t, replacements_);
        DoneRecord done{input.name, settings_, {}, audio_seconds};
        for (std::string_view f : formats_) {
            // Every format was checked against the table when the options were read.
            const std::string bytes = write_transcript(*t, f, o_.transcribe.writer).value();
            if (base::Result<void> w = write_atomically(stem.string() + "." + std::string(f), bytes); !w)
                return Outcome{"failed", audio_seconds, w.error().message};
            done.formats.emplace_back(f);
        }
        // Formats an earlier run wrote with the same settings stay done.
        if (record && record->input == input.name && record->settings == settings_)
            for (const std::string& f : record->formats)
                if (std::find(done.formats.begin(), done.formats.end(), f) == done.formats.end() &&
                    fs::is_regular_file(stem.string() + "." + f, ec))
                    done.formats.push_back(f);
        if (base::Result<void> w = write_record(stem, done); !w)
            return Outcome{"failed", audio_seconds, w.error().message};
        return Outcome{"done", audio_seconds, std::nullopt};
    }

    const BatchOptions& o_;
    const std::vector<Replacement> replacements_;
    const nlohmann::json settings_;
    const std::vector<std::string_view> formats_;
    const std::optional<fs::path> output_dir_;
    BatchProgress& progress_;
    std::optional<Whisper> whisper_;  // loaded for the first input that is not done, then kept
};

}  // namespace

int run_batch(const std::vector<std::string>& args) {
    BatchOptions o;
    try {
        o = parse(args);
        if (!o.transcribe.show_help && !o.transcribe.show_version && o.inputs.paths.empty() && !o.inputs.manifest)
            throw UsageError{"no input given: files, folders or --manifest LIST"};
    } catch (const UsageError& e) {
        std::cerr << kName << e.message << " (see lumaro-whisper batch --help)\n";
        return 2;
    }
    if (o.transcribe.show_help) {
        std::cout << kUsageLine << kTranscribeOptionHelp << kOwnHelp;
        return 0;
    }
    if (o.transcribe.show_version) {
        std::cout << "lumaro-whisper " << base::kVersion << "\n";
        return 0;
    }
    const auto usage_error = [](const std::string& message) {
        std::cerr << kName << message << " (see lumaro-whisper batch --help)\n";
        return 2;
    };
    const base::Result<Shard> shard =
        choose_shard(o.shard, o.shards, [](const char* name) { return std::getenv(name); });
    if (!shard) return usage_error(shard.error().message);
    base::Result<std::vector<BatchInput>> listed = list_inputs(o.inputs);
    if (!listed) return usage_error(listed.error().message);
    // Shared outputs are found in the whole list, so that every shard agrees on them.
    mark_shared_outputs(
        *listed, o.transcribe.output_dir_given ? std::optional<fs::path>(o.transcribe.output_dir) : std::nullopt);
    std::vector<BatchInput> mine;
    for (BatchInput& input : *listed)
        if (in_shard(input, *shard)) mine.push_back(std::move(input));
    // Said first, so that a job array's log shows a task that took a shard it was not meant to.
    if (shard->count > 1)
        std::cerr << kName << "shard " << shard->index << " of " << shard->count << " (from " << shard->from
                  << "): " << mine.size() << " of " << listed->size() << " inputs\n";

    std::ofstream report_file;
    if (o.report) {
        std::error_code ec;
        if (o.report->has_parent_path()) fs::create_directories(o.report->parent_path(), ec);
        report_file.open(*o.report, std::ios::binary | std::ios::trunc);
        if (!report_file) return usage_error("cannot write the report " + quoted(*o.report));
    }
    std::ostream& report = o.report ? static_cast<std::ostream&>(report_file) : std::cout;

    install_stop_handlers();
    std::vector<uint64_t> sizes;
    for (const BatchInput& input : mine) {
        std::error_code ec;
        const auto size = fs::file_size(input.path, ec);
        sizes.push_back(ec ? 0 : size);
    }
    base::Result<std::vector<Replacement>> replacements = read_replacements(o.transcribe);
    if (!replacements) {
        std::cerr << kName << replacements.error().message << "\n";
        return 1;
    }
    // The detector is a file like the inputs: a missing one is reported before any model is loaded.
    Result<std::optional<VoiceDetector>> detector = chosen_voice_detector(o.transcribe);
    if (!detector) {
        std::cerr << kName << detector.error().message << "\n";
        return 1;
    }
    if (*detector) {
        o.transcribe.params.voice_detector = &**detector;
        o.transcribe.params.skip_without_speech = o.transcribe.vad;
    }
    BatchProgress progress(std::cerr, ::isatty(STDERR_FILENO) == 1, sizes);
    Worker worker(o, std::move(*replacements), progress);
    int failed = 0;
    for (size_t i = 0; i < mine.size() && !stop_requested.load(); ++i) {
        const BatchInput& input = mine[i];
        progress.start(i, input.path.string());
        const auto started = Clock::now();
        const std::optional<Outcome> outcome = worker.work(input);
        if (!outcome) return 1;
        // The model's loading is the run's, not the file's: the speed factors stay comparable.
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count() - outcome->loading_seconds;
        nlohmann::ordered_json line;
        line["path"] = input.path.string();
        line["status"] = outcome->status;
        line["audio_seconds"] = outcome->audio_seconds ? nlohmann::ordered_json(rounded_ms(*outcome->audio_seconds))
                                                       : nlohmann::ordered_json(nullptr);
        line["seconds"] = rounded_ms(seconds);
        line["error"] = outcome->error ? nlohmann::ordered_json(*outcome->error) : nlohmann::ordered_json(nullptr);
        // A line a file as soon as it is settled, so a killed run's report holds all it finished.
        report << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n" << std::flush;
        // Without its report a run cannot tell what failed, so a full disk ends it here.
        if (!report) {
            progress.pause();
            std::cerr << kName << "cannot write the report"
                      << (o.report ? " " + quoted(*o.report) : std::string(" to standard output")) << "\n";
            return 1;
        }
        if (outcome->status == "failed") ++failed;
        progress.finish(i, outcome->status, outcome->audio_seconds.value_or(0.0), seconds, outcome->error);
    }
    progress.summary(stop_requested.load());
    return failed > 0 || stop_requested.load() ? 3 : 0;
}

}  // namespace lumaro::whisper::tool
