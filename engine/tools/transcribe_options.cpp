// Reading the options every transcribing command shares, and loading the model they name.
#include "transcribe_options.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>

#include "lumaro/base/os_error.h"
#include "lumaro/base/unique_fd.h"

namespace lumaro::whisper::tool {

namespace {

bool parse_bool(const std::string& name, const std::string& v) {
    if (v == "True") return true;
    if (v == "False") return false;
    throw UsageError{"--" + name + " takes True or False, not '" + v + "'"};
}

}  // namespace

double parse_number(const std::string& name, const std::string& v) {
    try {
        size_t used = 0;
        const double d = std::stod(v, &used);
        if (used == v.size() && std::isfinite(d)) return d;
    } catch (const std::exception&) {
    }
    throw UsageError{"--" + name + " takes a number, not '" + v + "'"};
}

namespace {

std::optional<double> parse_optional_number(const std::string& name, const std::string& v) {
    if (v == "None") return std::nullopt;
    return parse_number(name, v);
}

// A whole number of at least min (None: unset).
std::optional<int> parse_count(const std::string& name, const std::string& v, int min) {
    if (v == "None") return std::nullopt;
    const double d = parse_number(name, v);
    if (d < min || d != std::floor(d) || d > 1e6)
        throw UsageError{"--" + name + " takes a whole number of at least " + std::to_string(min)};
    return static_cast<int>(d);
}

std::vector<double> parse_clips(const std::string& v) {
    std::vector<double> out;
    size_t from = 0;
    while (from <= v.size() && !v.empty()) {
        const size_t comma = std::min(v.find(',', from), v.size());
        const double t = parse_number("clip_timestamps", v.substr(from, comma - from));
        if (t < 0) throw UsageError{"--clip_timestamps takes seconds that are not negative"};
        out.push_back(t);
        from = comma + 1;
    }
    return out;
}

}  // namespace

TranscribeOptions parse_transcribe_options(const std::vector<std::string>& args, const ExtraOptions& extra) {
    TranscribeOptions o;
    o.model_dir = default_model_dir();
    o.params.loop_guard = true;  // the library keeps the reference's output unless asked
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        if (a == "--") {
            o.files.insert(o.files.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        // A short option would otherwise pass for a file name, and "-o out" for two of them.
        if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
            if (a == "-h") {
                o.show_help = true;
                return o;
            }
            throw UsageError{"unknown option " + a};
        }
        if (a.rfind("--", 0) != 0) {
            o.files.push_back(a);
            continue;
        }
        std::string name = a.substr(2), value;
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            if (std::find(extra.flags.begin(), extra.flags.end(), name) != extra.flags.end())
                throw UsageError{"--" + name + " takes no value"};
        } else {
            if (name == "help" || name == "version") {
                (name == "help" ? o.show_help : o.show_version) = true;
                return o;
            }
            if (std::find(extra.flags.begin(), extra.flags.end(), name) != extra.flags.end()) {
                extra.take(name, "");
                continue;
            }
            if (i + 1 >= args.size()) throw UsageError{"--" + name + " needs a value"};
            value = args[++i];
        }
        TranscribeParams& p = o.params;
        if (name == "model")
            o.model = value;
        else if (name == "model_dir")
            o.model_dir = value;
        else if (name == "language") {
            if (value == "auto" || value == "None")
                p.language.reset();
            else
                p.language = value;
        } else if (name == "task") {
            if (value != "transcribe" && value != "translate") throw UsageError{"--task takes transcribe or translate"};
            p.task = value;
        } else if (name == "temperature")
            o.temperature = parse_number(name, value);
        else if (name == "temperature_increment_on_fallback")
            o.increment = parse_optional_number(name, value);
        else if (name == "condition_on_previous_text")
            p.condition_on_previous_text = parse_bool(name, value);
        else if (name == "initial_prompt")
            p.initial_prompt = value;
        else if (name == "carry_initial_prompt")
            p.carry_initial_prompt = parse_bool(name, value);
        else if (name == "replacements")
            o.replacements_file = value;
        else if (name == "without_timestamps")
            p.without_timestamps = parse_bool(name, value);
        else if (name == "no_speech_threshold")
            p.no_speech_threshold = parse_optional_number(name, value);
        else if (name == "logprob_threshold")
            p.logprob_threshold = parse_optional_number(name, value);
        else if (name == "compression_ratio_threshold")
            p.compression_ratio_threshold = parse_optional_number(name, value);
        else if (name == "beam_size")
            p.beam_size = parse_count(name, value, 1);
        else if (name == "best_of")
            p.best_of = parse_count(name, value, 1);
        else if (name == "patience") {
            p.patience = parse_optional_number(name, value);
            if (p.patience && *p.patience <= 0) throw UsageError{"--patience takes a number above 0"};
        } else if (name == "length_penalty") {
            p.length_penalty = parse_optional_number(name, value);
            if (p.length_penalty && (*p.length_penalty < 0 || *p.length_penalty > 1))
                throw UsageError{"--length_penalty takes a number from 0 to 1"};
        } else if (name == "word_timestamps")
            p.word_timestamps = o.writer.words = parse_bool(name, value);
        else if (name == "prepend_punctuations")
            p.prepend_punctuations = value;
        else if (name == "append_punctuations")
            p.append_punctuations = value;
        else if (name == "clip_timestamps")
            p.clip_timestamps = parse_clips(value);
        else if (name == "vad")
            o.vad = parse_bool(name, value);
        else if (name == "vad_model")
            o.vad_model = value;
        else if (name == "loop_guard")
            p.loop_guard = parse_bool(name, value);
        else if (name == "hallucination_silence_threshold")
            p.hallucination_silence_threshold = parse_optional_number(name, value);
        else if (name == "max_line_width")
            o.writer.max_line_width = parse_count(name, value, 1);
        else if (name == "max_line_count")
            o.writer.max_line_count = parse_count(name, value, 1);
        else if (name == "max_words_per_line")
            o.writer.max_words_per_line = parse_count(name, value, 1);
        else if (name == "highlight_words")
            o.writer.highlight_words = parse_bool(name, value);
        else if (name == "batch_size")
            p.batch_size = parse_count(name, value, 1).value_or(1);
        else if (name == "threads") {
            const double t = parse_number(name, value);
            if (t < 1 || t != std::floor(t)) throw UsageError{"--threads takes a positive whole number"};
            o.threads = static_cast<int>(t);
        } else if (name == "compute_type") {
            const std::optional<ComputeType> type = parse_compute_type(value);
            if (!type) throw UsageError{"--compute_type takes float32, int8 or bfloat16, not '" + value + "'"};
            o.compute_type = *type;
        } else if (name == "output_format") {
            if (value != "all" &&
                std::find(kOutputFormats.begin(), kOutputFormats.end(), value) == kOutputFormats.end())
                throw UsageError{"--output_format takes " + output_format_list() + " or all, not '" + value + "'"};
            o.output_format = value;
        } else if (name == "output_dir") {
            o.output_dir = value;
            o.output_dir_given = true;
        } else if (!extra.take || !extra.take(name, value))
            throw UsageError{"unknown option --" + name};
    }
    if (!o.params.word_timestamps) {
        if (o.writer.highlight_words) throw UsageError{"--highlight_words requires --word_timestamps True"};
        if (o.writer.max_line_count) throw UsageError{"--max_line_count requires --word_timestamps True"};
        if (o.writer.max_line_width) throw UsageError{"--max_line_width requires --word_timestamps True"};
        if (o.writer.max_words_per_line) throw UsageError{"--max_words_per_line requires --word_timestamps True"};
    }
    if (o.params.patience && !o.params.beam_size) throw UsageError{"--patience requires --beam_size"};
    // The reference: np.arange(temperature, 1.0 + 1e-6, increment), or the one temperature.
    o.params.temperatures.clear();
    if (o.increment && *o.increment > 0) {
        for (int k = 0;; ++k) {
            const double t = o.temperature + k * *o.increment;
            if (t >= 1.0 + 1e-6) break;
            o.params.temperatures.push_back(static_cast<float>(t));
        }
    }
    if (o.params.temperatures.empty()) o.params.temperatures.push_back(static_cast<float>(o.temperature));
    return o;
}

// Why a file cannot be read, in the system's words; nothing when it can.
base::Result<std::vector<Replacement>> read_replacements(const TranscribeOptions& options) {
    if (!options.replacements_file) return std::vector<Replacement>{};
    const std::filesystem::path& file = *options.replacements_file;
    std::ifstream in(file, std::ios::binary);
    if (!in) return base::Error{"cannot read \"" + file.string() + "\": " + base::os_error_description(errno)};
    std::ostringstream text;
    text << in.rdbuf();
    base::Result<std::vector<Replacement>> table = parse_replacements(text.str());
    if (!table) return base::Error{"the replacements in \"" + file.string() + "\": " + table.error().message};
    return table;
}

std::optional<std::string> input_problem(const std::string& file) {
    const base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return base::os_error_description(errno);
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) return base::os_error_description(EISDIR);
    return std::nullopt;
}

std::vector<std::string_view> chosen_formats(const TranscribeOptions& options) {
    if (options.output_format == "all") return {kOutputFormats.begin(), kOutputFormats.end()};
    return {options.output_format};
}

void ProgressLine::show(const std::string& text) {
    out_ << "\r" << text << std::flush;
    open_ = true;
}

void ProgressLine::end() {
    if (open_) out_ << "\n" << std::flush;
    open_ = false;
}

Result<Whisper> load_chosen_model(const TranscribeOptions& options, ProgressLine& progress, bool allow_download) {
    LoadParams load;
    load.allow_download = allow_download;
    load.threads = options.threads;
    load.compute_type = options.compute_type;
    load.vocabulary_dir = options.model_dir;
    if (const char* base = std::getenv("LUMARO_WHISPER_DOWNLOAD_BASE")) load.download_base = base;
    load.download_progress = [&](int percent) { progress.show("downloading: " + std::to_string(percent) + "%"); };
    std::filesystem::path checkpoint = options.model;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(checkpoint, ec)) {
        Result<std::filesystem::path> found = find_model_file(options.model, options.model_dir, load);
        progress.end();
        if (!found) return found.error();
        checkpoint = *found;
    }
    Result<Whisper> whisper = Whisper::load(checkpoint, load);
    progress.end();
    return whisper;
}

}  // namespace lumaro::whisper::tool
