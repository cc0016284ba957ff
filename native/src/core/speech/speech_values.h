// What a speech job derives from the page's choices, and the argument vectors
// it hands to the speech programs. Pure functions, so the rules are testable
// without running anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro {

// Copies of speak_text's arguments, owned by one speech job.
struct SpeechJob {
    std::string text;
    std::string language;
    std::string gender;
    double rate = 1.0;
};

// Truncation toward zero into 32 bits, saturating at the limits; NaN gives 0.
std::int32_t saturating_int32(double value);

std::string speech_language_code(const std::string& language);                     // "hi", "mr", else "en"
std::string speech_voice_type(const std::string& gender);                          // "male1" or "female1"
std::int32_t spd_say_rate(double rate);                                            // (rate - 1) * 100, within -100..100
std::string espeak_voice(const std::string& language, const std::string& gender);  // "en+f1", "hi+m1", ...
std::int32_t espeak_speed(double rate);                                            // rate * 175, not clamped

// One outside program to run: a bare name searched in PATH, and argv[1..].
struct SpeechCommand {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const SpeechCommand&) const = default;
};

// The three attempts of a speech job, in order: spd-say with the language,
// spd-say without it, espeak. spd-say waits (-w) until the text is spoken or
// cancelled, so the program's end is the speech's end. The text is always the last argument, unchanged;
// when it begins with '-', "--" comes just before it.
std::vector<SpeechCommand> speech_attempts(const SpeechJob& job);

// The kernel refuses one argument longer than 128 KiB ("Argument list too
// long"); texts are kept well below that, since the other arguments and the
// environment share the same space.
inline constexpr std::size_t kLongestSpokenArgument = 32 * 1024;

// `text` cut into consecutive pieces of at most `limit` bytes that join back
// into it exactly: each cut after a sentence's end or a line break where one
// is near, else after a space, never inside a UTF-8 character. An empty text
// is one empty piece.
std::vector<std::string> speech_pieces(std::string_view text, std::size_t limit = kLongestSpokenArgument);

// espeak reading the text from `file` instead of an argument.
SpeechCommand espeak_reading_file(const SpeechJob& job, const std::string& file);

// What `spd-say -O` printed: whether the speech server has an output module
// that makes sound. Its "dummy" module only plays a notice that no
// synthesizer is installed, so a server with nothing else cannot speak.
bool speech_server_can_speak(std::string_view listed_modules);

}  // namespace lumaro
