#pragma once
// A transcript as the reference command line writes its output files: txt, vtt, srt and json.
// With word timings, subtitles can be re-cut into lines of a width, a number of lines or words,
// and show each word underlined in turn.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lumaro/whisper.h"

namespace lumaro::whisper {

struct WriterOptions {
    bool words = false;                     // the transcript has word timings (word_timestamps was on)
    std::optional<int> max_line_width;      // characters a line; with max_line_count, lines flow across segments
    std::optional<int> max_line_count;      // lines a subtitle
    std::optional<int> max_words_per_line;  // ignored when max_line_width is given
    bool highlight_words = false;           // one cue a word, the word underlined
};

// HH:MM:SS.mmm (hours only when needed unless always_include_hours); negative times clamp to 0.
std::string format_timestamp(double seconds, bool always_include_hours, char decimal_marker);

// The reference's result object; segments carry "words" when options.words. Segment and word times
// are rounded to the millisecond.
nlohmann::ordered_json transcript_json(const Transcript& transcript, bool words);

// The formats a transcript is written in, in the order --output_format all writes them; a format's
// name is its files' extension.
inline constexpr std::array<std::string_view, 4> kOutputFormats = {"txt", "vtt", "srt", "json"};

// "txt, vtt, srt, json": the formats for a message.
std::string output_format_list();

// Fails (ErrorCode::invalid_argument) for a format not in kOutputFormats.
Result<std::string> write_transcript(const Transcript& transcript, std::string_view format,
                                     const WriterOptions& options);

// The response formats of the OpenAI-compatible server. Each is written by one of the formats above,
// so a reply is byte for byte what transcribe writes for the same file and settings; "json" is that
// object's text alone, as OpenAI's clients expect of it.
struct ResponseFormat {
    std::string_view name;           // what a request's response_format says
    std::string_view output_format;  // the kOutputFormats entry that writes it
    std::string_view content_type;
    bool text_only = false;  // {"text": ...} out of the output format's object
};
inline constexpr std::array<ResponseFormat, 5> kResponseFormats = {{
    {"json", "json", "application/json", true},
    {"text", "txt", "text/plain; charset=utf-8"},
    {"srt", "srt", "application/x-subrip; charset=utf-8"},
    {"vtt", "vtt", "text/vtt; charset=utf-8"},
    {"verbose_json", "json", "application/json"},
}};

// nullptr for a name not in kResponseFormats.
const ResponseFormat* find_response_format(std::string_view name);

Result<std::string> write_response(const Transcript& transcript, const ResponseFormat& format,
                                   const WriterOptions& options);

}  // namespace lumaro::whisper
