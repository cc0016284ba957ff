// `lumaro-whisper transcribe FILE...` with the reference command line's option names and output
// files (txt, vtt, srt, json as the reference writes them).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "commands.h"
#include "lumaro/base/os_error.h"
#include "lumaro/base/unique_fd.h"
#include "lumaro/base/version.h"
#include "lumaro/whisper.h"
#include "tokenizer.h"
#include "voice_detector_file.h"
#include "writers.h"

namespace lumaro::whisper::tool {

namespace {

constexpr const char* kHelp = R"(usage: lumaro-whisper transcribe [options] FILE...

  --model NAME|PATH                      official name looked up in --model_dir, or a checkpoint file (default small)
  --model_dir DIR                        models and vocabularies; default the model cache folder ($HOME/.cache/whisper)
  --language CODE|auto                   default auto (detected)
  --task transcribe|translate            default transcribe
  --temperature T                        default 0
  --temperature_increment_on_fallback X  default 0.2; None turns fallback off
  --condition_on_previous_text True|False  default True
  --initial_prompt TEXT
  --carry_initial_prompt True|False      default False
  --without_timestamps True|False        default False
  --no_speech_threshold X|None           default 0.6
  --logprob_threshold X|None             default -1.0
  --compression_ratio_threshold X|None   default 2.4
  --beam_size N|None                     beams at temperature 0; default None (greedy)
  --patience X|None                      beam search: finished sequences wanted = beams x patience; default None (1.0)
  --length_penalty X|None                0..1; default None (rank by log-probability / length)
  --best_of N|None                       samples at temperatures above 0; default None (one)
  --word_timestamps True|False           word timings in json, word-based srt/vtt; default False
  --prepend_punctuations TEXT            joined to the next word; default "'“¿([{-
  --append_punctuations TEXT             joined to the previous word; default "'.。,，!！?？:：”)]}、
  --clip_timestamps START,END,...        seconds of the parts to transcribe; default 0 (all)
  --hallucination_silence_threshold X    with word timestamps: skip silences over X s around likely hallucinations
  --vad True|False                       skip stretches without speech (times unchanged); default False
  --vad_model FILE                       the voice detector; default the one installed with this program
  --max_line_width N                     with word timestamps: characters a subtitle line
  --max_line_count N                     with word timestamps and --max_line_width: lines a subtitle
  --max_words_per_line N                 with word timestamps, without --max_line_width: words a line
  --highlight_words True|False           with word timestamps: underline each word in turn; default False
  --threads N                            default 2
  --output_format txt|vtt|srt|json|all   default all
  --output_dir DIR                       default .
  -h, --help                             this help
  --version                              the version
)";

struct UsageError {
    std::string message;
};

bool parse_bool(const std::string& name, const std::string& v) {
    if (v == "True") return true;
    if (v == "False") return false;
    throw UsageError{"--" + name + " takes True or False, not '" + v + "'"};
}

double parse_number(const std::string& name, const std::string& v) {
    try {
        size_t used = 0;
        const double d = std::stod(v, &used);
        if (used == v.size() && std::isfinite(d)) return d;
    } catch (const std::exception&) {
    }
    throw UsageError{"--" + name + " takes a number, not '" + v + "'"};
}

std::optional<double> parse_optional_number(const std::string& name, const std::string& v) {
    if (v == "None") return std::nullopt;
    return parse_number(name, v);
}

std::string strip_text(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

struct Options {
    std::string model = "small";
    std::filesystem::path model_dir;
    std::string output_format = "all";
    std::filesystem::path output_dir = ".";
    int threads = 2;
    double temperature = 0.0;
    std::optional<double> increment = 0.2;
    TranscribeParams params;
    WriterOptions writer;
    std::vector<std::string> files;
    bool show_help = false, show_version = false;
    bool vad = false;
    std::filesystem::path vad_model;
};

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

Options parse(const std::vector<std::string>& args) {
    Options o;
    o.model_dir = default_model_dir();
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
        } else {
            if (name == "help" || name == "version") {
                (name == "help" ? o.show_help : o.show_version) = true;
                return o;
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
        else if (name == "hallucination_silence_threshold")
            p.hallucination_silence_threshold = parse_optional_number(name, value);
        else if (name == "vad")
            o.vad = parse_bool(name, value);
        else if (name == "vad_model")
            o.vad_model = value;
        else if (name == "max_line_width")
            o.writer.max_line_width = parse_count(name, value, 1);
        else if (name == "max_line_count")
            o.writer.max_line_count = parse_count(name, value, 1);
        else if (name == "max_words_per_line")
            o.writer.max_words_per_line = parse_count(name, value, 1);
        else if (name == "highlight_words")
            o.writer.highlight_words = parse_bool(name, value);
        else if (name == "threads") {
            const double t = parse_number(name, value);
            if (t < 1 || t != std::floor(t)) throw UsageError{"--threads takes a positive whole number"};
            o.threads = static_cast<int>(t);
        } else if (name == "output_format") {
            if (value != "all" &&
                std::find(kOutputFormats.begin(), kOutputFormats.end(), value) == kOutputFormats.end())
                throw UsageError{"--output_format takes " + output_format_list() + " or all, not '" + value + "'"};
            o.output_format = value;
        } else if (name == "output_dir")
            o.output_dir = value;
        else
            throw UsageError{"unknown option --" + name};
    }
    if (o.files.empty()) throw UsageError{"no audio file given"};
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

// The language's name as Python's str.title() gives it: "haitian creole" -> "Haitian Creole".
std::string language_title(const std::string& code) {
    for (const auto& [c, name] : whisper_languages()) {
        if (c != code) continue;
        std::string title(name);
        for (size_t i = 0; i < title.size(); ++i)
            if (i == 0 || !std::isalpha(static_cast<unsigned char>(title[i - 1])))
                title[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[i])));
        return title;
    }
    return code;
}

// Why a file cannot be read, in the system's words; nothing when it can.
std::optional<std::string> input_problem(const std::string& file) {
    const base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return base::os_error_description(errno);
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) return base::os_error_description(EISDIR);
    return std::nullopt;
}

// Why the output folder cannot take the files, creating it when missing; nothing when it can.
std::optional<std::string> output_dir_problem(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return ec.message();
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return base::os_error_description(errno);
    return std::nullopt;
}

// Progress written with '\r' on one line, ended before anything else is written to the same stream.
class ProgressLine {
public:
    explicit ProgressLine(std::ostream& out) : out_(out) {}
    void show(const std::string& text) {
        out_ << "\r" << text << std::flush;
        open_ = true;
    }
    void end() {
        if (open_) out_ << "\n" << std::flush;
        open_ = false;
    }

private:
    std::ostream& out_;
    bool open_ = false;
};

}  // namespace

int run_transcribe(const std::vector<std::string>& args) {
    constexpr const char* kName = "lumaro-whisper transcribe: ";
    Options o;
    try {
        o = parse(args);
    } catch (const UsageError& e) {
        std::cerr << kName << e.message << " (see lumaro-whisper transcribe --help)\n";
        return 2;
    }
    if (o.show_help) {
        std::cout << kHelp;
        return 0;
    }
    if (o.show_version) {
        std::cout << "lumaro-whisper " << base::kVersion << "\n";
        return 0;
    }
    // What the user can fix is reported before a model is downloaded or loaded, which can take minutes.
    std::vector<std::string> files;
    int status = 0;
    for (const std::string& file : o.files) {
        if (const std::optional<std::string> problem = input_problem(file)) {
            std::cerr << kName << "cannot read \"" << file << "\": " << *problem << "\n";
            status = 1;
        } else {
            files.push_back(file);
        }
    }
    if (files.empty()) return 1;
    if (const std::optional<std::string> problem = output_dir_problem(o.output_dir)) {
        std::cerr << kName << "cannot write to the output folder \"" << o.output_dir.string() << "\": " << *problem
                  << "\n";
        return 1;
    }
    // The detector is a file like the inputs: a missing one is reported before any model is fetched.
    std::optional<VoiceDetector> detector;
    if (o.vad) {
        Result<VoiceDetector> d =
            VoiceDetector::load(o.vad_model.empty() ? default_voice_detector_file() : o.vad_model);
        if (!d) {
            std::cerr << kName << d.error().message << "\n";
            return 1;
        }
        detector.emplace(std::move(*d));
        o.params.voice_detector = &*detector;
    }
    ProgressLine download_line(std::cerr);
    LoadParams load;
    load.threads = o.threads;
    load.vocabulary_dir = o.model_dir;
    if (const char* base = std::getenv("LUMARO_WHISPER_DOWNLOAD_BASE")) load.download_base = base;
    load.download_progress = [&](int percent) { download_line.show("downloading: " + std::to_string(percent) + "%"); };
    std::filesystem::path checkpoint = o.model;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(checkpoint, ec)) {
        Result<std::filesystem::path> found = find_model_file(o.model, o.model_dir, load);
        download_line.end();
        if (!found) {
            std::cerr << kName << found.error().message << "\n";
            return 1;
        }
        checkpoint = *found;
    }
    Result<Whisper> whisper = Whisper::load(checkpoint, load);
    download_line.end();
    if (!whisper) {
        std::cerr << kName << whisper.error().message << "\n";
        return 1;
    }
    for (const std::string& file : files) {
        TranscribeParams p = o.params;
        p.progress = [&](int w, int n) { std::cerr << file << ": window " << w << " of " << n << "\n"; };
        // Standard output as the reference's verbose run: the detected language, then each segment as
        // soon as it is settled.
        p.language_detected = [](const std::string& code) {
            std::cout << "Detected language: " << language_title(code) << "\n" << std::flush;
        };
        p.segment_ready = [](const Segment& s) {
            std::cout << "[" << format_timestamp(s.start, false, '.') << " --> " << format_timestamp(s.end, false, '.')
                      << "] " << strip_text(s.text) << "\n"
                      << std::flush;
        };
        Result<Transcript> t = whisper->transcribe_file(file, p);
        if (!t) {
            std::cerr << kName << t.error().message << "\n";
            status = 1;
            continue;
        }
        const std::string stem = std::filesystem::path(file).stem().string();
        const std::vector<std::string_view> formats =
            o.output_format == "all" ? std::vector<std::string_view>(kOutputFormats.begin(), kOutputFormats.end())
                                     : std::vector<std::string_view>{o.output_format};
        for (std::string_view f : formats) {
            const std::filesystem::path out_path = o.output_dir / (stem + "." + std::string(f));
            std::ofstream out(out_path, std::ios::binary);
            const int open_errno = out.is_open() ? 0 : errno;
            // Every format was checked against the table when the options were read.
            out << write_transcript(*t, f, o.writer).value();
            if (!out) {
                std::cerr << kName << "cannot write " << out_path;
                if (open_errno != 0) std::cerr << ": " << base::os_error_description(open_errno);
                std::cerr << "\n";
                status = 1;
            }
        }
    }
    return status;
}

}  // namespace lumaro::whisper::tool
