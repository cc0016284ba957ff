#include "writers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <tuple>
#include <vector>

#include "suspects.h"

namespace lumaro::whisper {

namespace {

std::string strip_text(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

// Python's len() of a str: code points, not bytes.
size_t text_length(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string subtitle_text(const Segment& s) {
    std::string t = strip_text(s.text);
    for (size_t at = 0; (at = t.find("-->", at)) != std::string::npos;) t.replace(at, 3, "->");
    return t;
}

struct Cue {
    std::string start, end, text;
};

// Subtitle cues from word timings, as the reference's iterate_result: words flow into lines of at
// most max_line_width characters; a new subtitle starts at each segment unless both the width and
// the line count are given, then after max_line_count lines or a pause over 3 s.
std::vector<std::vector<Word>> word_subtitles(const Transcript& t, const WriterOptions& o) {
    const bool preserve_segments = !o.max_line_count || !o.max_line_width;
    const size_t max_line_width =
        o.max_line_width && *o.max_line_width > 0 ? static_cast<size_t>(*o.max_line_width) : 1000;
    const size_t max_words_per_line =
        o.max_words_per_line && *o.max_words_per_line > 0 ? static_cast<size_t>(*o.max_words_per_line) : 1000;
    std::vector<std::vector<Word>> out;
    size_t line_len = 0;
    int line_count = 1;
    std::vector<Word> subtitle;
    double last = t.segments.empty() ? 0.0 : t.segments.front().start;
    for (const Segment& s : t.segments)
        if (!s.words.empty()) {
            last = s.words.front().start;
            break;
        }
    for (const Segment& segment : t.segments) {
        size_t chunk_index = 0;
        size_t words_count = max_words_per_line;
        while (chunk_index < segment.words.size()) {
            const size_t remaining = segment.words.size() - chunk_index;
            if (max_words_per_line > remaining) words_count = remaining;
            for (size_t i = 0; i < words_count && chunk_index + i < segment.words.size(); ++i) {
                Word timing = segment.words[chunk_index + i];
                const bool long_pause = !preserve_segments && timing.start - last > 3.0;
                const bool has_room = line_len + text_length(timing.word) <= max_line_width;
                const bool seg_break = i == 0 && !subtitle.empty() && preserve_segments;
                if (line_len > 0 && has_room && !long_pause && !seg_break) {
                    line_len += text_length(timing.word);  // the line goes on
                } else {
                    timing.word = strip_text(timing.word);
                    if ((!subtitle.empty() && o.max_line_count && (long_pause || line_count >= *o.max_line_count)) ||
                        seg_break) {
                        out.push_back(std::move(subtitle));  // a new subtitle
                        subtitle.clear();
                        line_count = 1;
                    } else if (line_len > 0) {
                        ++line_count;  // a new line
                        timing.word = "\n" + timing.word;
                    }
                    line_len = text_length(strip_text(timing.word));
                }
                last = timing.start;
                subtitle.push_back(std::move(timing));
            }
            chunk_index += max_words_per_line;
        }
    }
    if (!subtitle.empty()) out.push_back(std::move(subtitle));
    return out;
}

// re.sub(r"^(\s*)(.*)$", r"\1<u>\2</u>", word)
std::string underline(const std::string& word) {
    size_t b = 0;
    while (b < word.size() && std::string_view(" \t\r\n\v\f").find(word[b]) != std::string_view::npos) ++b;
    return word.substr(0, b) + "<u>" + word.substr(b) + "</u>";
}

std::vector<Cue> cues(const Transcript& t, bool hours, char marker, const WriterOptions& o) {
    const auto ts = [&](double s) { return format_timestamp(s, hours, marker); };
    std::vector<Cue> out;
    if (!o.words || t.segments.empty()) {
        for (const Segment& s : t.segments) out.push_back({ts(s.start), ts(s.end), subtitle_text(s)});
        return out;
    }
    for (const std::vector<Word>& subtitle : word_subtitles(t, o)) {
        const std::string start = ts(subtitle.front().start), end = ts(subtitle.back().end);
        std::string text;
        for (const Word& w : subtitle) text += w.word;
        if (!o.highlight_words) {
            out.push_back({start, end, text});
            continue;
        }
        std::string last = start;
        for (size_t i = 0; i < subtitle.size(); ++i) {
            const std::string ws = ts(subtitle[i].start), we = ts(subtitle[i].end);
            if (last != ws) out.push_back({last, ws, text});
            std::string marked;
            for (size_t j = 0; j < subtitle.size(); ++j)
                marked += j == i ? underline(subtitle[j].word) : subtitle[j].word;
            out.push_back({ws, we, marked});
            last = we;
        }
    }
    return out;
}

// Times are sums of doubles (time_offset + position * 0.02 gives 29.240000000000002), which the
// reference writes as they come; a millisecond is finer than any timestamp the model gives.
double to_milliseconds(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

}  // namespace

std::string format_timestamp(double seconds, bool always_include_hours, char decimal_marker) {
    // The reference asserts on negative times; they occur with random weights, so clamp instead.
    int64_t ms = static_cast<int64_t>(std::nearbyint(std::max(0.0, seconds) * 1000.0));
    const int64_t hours = ms / 3600000;
    ms -= hours * 3600000;
    const int64_t minutes = ms / 60000;
    ms -= minutes * 60000;
    const int64_t secs = ms / 1000;
    ms -= secs * 1000;
    char buf[64];
    if (always_include_hours || hours > 0) {
        std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld%c%03lld", static_cast<long long>(hours),
                      static_cast<long long>(minutes), static_cast<long long>(secs), decimal_marker,
                      static_cast<long long>(ms));
    } else {
        std::snprintf(buf, sizeof buf, "%02lld:%02lld%c%03lld", static_cast<long long>(minutes),
                      static_cast<long long>(secs), decimal_marker, static_cast<long long>(ms));
    }
    return buf;
}

nlohmann::ordered_json transcript_json(const Transcript& t, bool words) {
    nlohmann::ordered_json j;
    j["text"] = t.text;
    j["segments"] = nlohmann::ordered_json::array();
    for (const Segment& s : t.segments) {
        nlohmann::ordered_json seg;
        seg["id"] = s.id;
        seg["seek"] = s.seek;
        seg["start"] = to_milliseconds(s.start);
        seg["end"] = to_milliseconds(s.end);
        seg["text"] = s.text;
        seg["tokens"] = s.tokens;
        seg["temperature"] = s.temperature;
        seg["avg_logprob"] = s.avg_logprob;
        seg["compression_ratio"] = s.compression_ratio;
        seg["no_speech_prob"] = s.no_speech_prob;
        if (words) {
            seg["words"] = nlohmann::ordered_json::array();
            for (const Word& w : s.words)
                seg["words"].push_back({{"word", w.word},
                                        {"start", to_milliseconds(w.start)},
                                        {"end", to_milliseconds(w.end)},
                                        {"probability", w.probability}});
        }
        if (s.suspect) seg["suspect"] = suspect_json(*s.suspect);
        j["segments"].push_back(std::move(seg));
    }
    j["language"] = t.language;
    return j;
}

std::string output_format_list() {
    std::string list;
    for (std::string_view name : kOutputFormats) list += (list.empty() ? "" : ", ") + std::string(name);
    return list;
}

Result<std::string> write_transcript(const Transcript& transcript, std::string_view format,
                                     const WriterOptions& options) {
    // The json keeps dropped segments, marked, for whoever wants them back; text and subtitles do not.
    Transcript shown;
    const bool any_dropped = std::any_of(transcript.segments.begin(), transcript.segments.end(),
                                         [](const Segment& s) { return s.dropped(); });
    if (any_dropped && format != "json") {
        shown.text = transcript.text;
        shown.language = transcript.language;
        for (const Segment& s : transcript.segments)
            if (!s.dropped()) shown.segments.push_back(s);
    }
    const Transcript& t = any_dropped && format != "json" ? shown : transcript;
    std::ostringstream out;
    if (format == "txt") {
        for (const Segment& s : t.segments) out << strip_text(s.text) << "\n";
    } else if (format == "vtt") {
        out << "WEBVTT\n\n";
        for (const Cue& c : cues(t, false, '.', options))
            out << c.start << " --> " << c.end << "\n" << c.text << "\n\n";
    } else if (format == "srt") {
        int i = 1;
        for (const Cue& c : cues(t, true, ',', options))
            out << i++ << "\n" << c.start << " --> " << c.end << "\n" << c.text << "\n\n";
    } else if (format == "json") {
        // json.dump's defaults: ASCII escapes for everything else.
        out << transcript_json(t, options.words).dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
    } else {
        return Error{ErrorCode::invalid_argument,
                     "unknown output format \"" + std::string(format) + "\"; expected " + output_format_list()};
    }
    return out.str();
}

const ResponseFormat* find_response_format(std::string_view name) {
    for (const ResponseFormat& f : kResponseFormats)
        if (f.name == name) return &f;
    return nullptr;
}

Result<std::string> write_response(const Transcript& t, const ResponseFormat& format, const WriterOptions& options) {
    Result<std::string> written = write_transcript(t, format.output_format, options);
    if (!written || !format.text_only) return written;
    // Read back from what the format wrote, so the text is the file's, escapes and all.
    const nlohmann::ordered_json whole = nlohmann::ordered_json::parse(*written);
    return nlohmann::ordered_json{{"text", whole["text"]}}.dump(-1, ' ', true,
                                                                nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace lumaro::whisper
