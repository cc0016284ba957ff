// `lumaro-whisper transcribe FILE...` with the reference command line's option names and output
// files (txt, vtt, srt, json as the reference writes them).
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "commands.h"
#include "lumaro/base/os_error.h"
#include "lumaro/base/version.h"
#include "lumaro/replacements.h"
#include "lumaro/vocabulary.h"
#include "lumaro/whisper.h"
#include "tokenizer.h"
#include "transcribe_options.h"
#include "voice_detector_file.h"
#include "writers.h"

namespace lumaro::whisper::tool {

namespace {

constexpr const char* kUsageLine = "usage: lumaro-whisper transcribe [options] FILE...\n\n";
constexpr const char* kOwnHelp = R"(  --output_dir DIR                       default .
  -h, --help                             this help
  --version                              the version
)";

std::string strip_text(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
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

// Why the output folder cannot take the files, creating it when missing; nothing when it can.
std::optional<std::string> output_dir_problem(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return ec.message();
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return base::os_error_description(errno);
    return std::nullopt;
}

}  // namespace

int run_transcribe(const std::vector<std::string>& args) {
    constexpr const char* kName = "lumaro-whisper transcribe: ";
    TranscribeOptions o;
    try {
        o = parse_transcribe_options(args);
        if (!o.show_help && !o.show_version && o.files.empty()) throw UsageError{"no audio file given"};
    } catch (const UsageError& e) {
        std::cerr << kName << e.message << " (see lumaro-whisper transcribe --help)\n";
        return 2;
    }
    if (o.show_help) {
        std::cout << kUsageLine << kTranscribeOptionHelp << kOwnHelp;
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
    base::Result<std::vector<Replacement>> table = read_replacements(o);
    if (!table) {
        std::cerr << kName << table.error().message << "\n";
        return 1;
    }
    bool told_dropped = false;
    if (const std::optional<std::string> problem = output_dir_problem(o.output_dir)) {
        std::cerr << kName << "cannot write to the output folder \"" << o.output_dir.string() << "\": " << *problem
                  << "\n";
        return 1;
    }
    // The detector is a file like the inputs: a missing one is reported before any model is fetched.
    Result<std::optional<VoiceDetector>> detector = chosen_voice_detector(o);
    if (!detector) {
        std::cerr << kName << detector.error().message << "\n";
        return 1;
    }
    if (*detector) {
        o.params.voice_detector = &**detector;
        o.params.skip_without_speech = o.vad;
    }
    ProgressLine download_line(std::cerr);
    Result<Whisper> whisper = load_chosen_model(o, download_line);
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
        p.segment_ready = [&table](const Segment& s) {
            if (s.dropped()) return;
            std::cout << "[" << format_timestamp(s.start, false, '.') << " --> " << format_timestamp(s.end, false, '.')
                      << "] " << strip_text(replace_words(s.text, *table)) << "\n"
                      << std::flush;
        };
        Result<Transcript> t = whisper->transcribe_file(file, p);
        if (!t) {
            std::cerr << kName << t.error().message << "\n";
            status = 1;
            continue;
        }
        if (!t->prompt_dropped.empty() && !told_dropped) {
            std::cerr << kName << "the initial prompt is longer than the decoder's prompt of " << kPromptTokens
                      << " tokens; its first words are used, these are left out: " << t->prompt_dropped << "\n";
            told_dropped = true;
        }
        apply_replacements(*t, *table);
        const std::string stem = std::filesystem::path(file).stem().string();
        for (std::string_view f : chosen_formats(o)) {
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
