#include "speech/speech_values.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumaro {

std::int32_t saturating_int32(double value) {
    constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
    constexpr auto highest = std::numeric_limits<std::int32_t>::max();
    if (std::isnan(value)) return 0;
    // Casting an out-of-range double is undefined behaviour, so the limits are checked first.
    if (value <= static_cast<double>(lowest)) return lowest;
    if (value >= static_cast<double>(highest)) return highest;
    return static_cast<std::int32_t>(value);
}

std::string speech_language_code(const std::string& language) {
    if (language == "hi") return "hi";
    if (language == "mr") return "mr";
    return "en";
}

std::string speech_voice_type(const std::string& gender) { return gender == "male" ? "male1" : "female1"; }

std::int32_t spd_say_rate(double rate) { return std::clamp(saturating_int32((rate - 1.0) * 100.0), -100, 100); }

std::string espeak_voice(const std::string& language, const std::string& gender) {
    // Marathi has no espeak voice of its own here: it falls back to English.
    std::string voice = speech_language_code(language) == "hi" ? "hi+" : "en+";
    return voice + (gender == "male" ? "m1" : "f1");
}

std::int32_t espeak_speed(double rate) { return saturating_int32(rate * 175.0); }

namespace {

// Both programs parse options with getopt, so a text that begins with '-' would
// be taken for options: "- item one" makes espeak refuse to speak, and
// "-w<path>" makes it write a file. "--" ends the options in front of such a text.
std::vector<std::string> with_text(std::vector<std::string> args, const std::string& text) {
    if (text.starts_with('-')) args.push_back("--");
    args.push_back(text);
    return args;
}

}  // namespace

std::vector<SpeechCommand> speech_attempts(const SpeechJob& job) {
    const std::string voice_type = speech_voice_type(job.gender);
    const std::string rate = std::to_string(spd_say_rate(job.rate));
    return {
        {"spd-say",
         with_text({"-w", "-l", speech_language_code(job.language), "-t", voice_type, "-r", rate}, job.text)},
        {"spd-say", with_text({"-w", "-t", voice_type, "-r", rate}, job.text)},
        {"espeak",
         with_text({"-v", espeak_voice(job.language, job.gender), "-s", std::to_string(espeak_speed(job.rate))},
                   job.text)},
    };
}

namespace {

bool continues_utf8(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Where to end a piece that may run up to `limit` bytes of `text` (shorter than
// the rest): after the last sentence end or line break in its second half, else
// after its last space, else at the last character boundary.
std::size_t piece_end(std::string_view text, std::size_t limit) {
    std::size_t space = 0;
    for (std::size_t end = limit; end > limit / 2; --end) {
        const char before = text[end - 1];
        if (before == '\n') return end;
        if (before == ' ' && end >= 2) {
            const char mark = text[end - 2];
            if (mark == '.' || mark == '!' || mark == '?') return end;
        }
        if (space == 0 && (before == ' ' || before == '\t')) space = end;
    }
    if (space != 0) return space;
    std::size_t end = limit;
    while (end > 1 && continues_utf8(text[end])) --end;
    return end;
}

}  // namespace

std::vector<std::string> speech_pieces(std::string_view text, std::size_t limit) {
    // A piece must hold at least one whole UTF-8 character.
    limit = std::max<std::size_t>(limit, 4);
    std::vector<std::string> pieces;
    while (text.size() > limit) {
        const std::size_t end = piece_end(text, limit);
        pieces.emplace_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    pieces.emplace_back(text);
    return pieces;
}

SpeechCommand espeak_reading_file(const SpeechJob& job, const std::string& file) {
    return {"espeak",
            {"-v", espeak_voice(job.language, job.gender), "-s", std::to_string(espeak_speed(job.rate)), "-f", file}};
}

bool speech_server_can_speak(std::string_view listed_modules) {
    // The list is a heading line, then one module name a line.
    bool heading = true;
    while (!listed_modules.empty()) {
        const std::size_t newline = listed_modules.find('\n');
        std::string_view line = listed_modules.substr(0, newline);
        listed_modules.remove_prefix(newline == std::string_view::npos ? listed_modules.size() : newline + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (line.empty()) continue;
        if (heading) {
            heading = false;
            if (line == "OUTPUT MODULES") continue;
        }
        if (line != "dummy") return true;
    }
    return false;
}

}  // namespace lumaro
