#include "lumaro/daemon_protocol.h"

#include <array>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "lumaro/base/json_text.h"
#include "lumaro/base/utf8.h"
#include "suspects.h"

namespace lumaro::daemon {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kResult = "RESULT:";
constexpr std::string_view kError = "ERROR:";
constexpr std::string_view kProgress = "PROGRESS:";
constexpr std::string_view kSegment = "SEGMENT:";
constexpr std::string_view kLive = "LIVE:";

// In ErrorCode's order.
constexpr std::array<std::string_view, 8> kCodeNames = {"invalid_argument", "model", "vocabulary", "download",
                                                        "not_downloaded",   "audio", "cancelled",  "internal"};
static_assert(static_cast<size_t>(whisper::ErrorCode::internal) + 1 == kCodeNames.size());

json parse_object(std::string_view text) {
    json j = json::parse(text, nullptr, false);
    return j.is_object() ? j : json();
}

std::optional<double> finite_number(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    const double value = it->get<double>();
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<std::string> text_member(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string strip_spaces(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The four text members both kinds of request share, `path_key` first; the message names what is missing.
base::Result<Request> read_text_members(const json& j, const char* path_key, const char* what, Request r) {
    for (auto [key, field] : {std::pair{path_key, &r.path}, std::pair{"language", &r.language},
                              std::pair{"model_name", &r.model_name}, std::pair{"task", &r.task}}) {
        const auto it = j.find(key);
        if (it == j.end() || !it->is_string())
            return base::Error{std::string(what) + " lacks the text member \"" + key + "\""};
        *field = it->get<std::string>();
    }
    return r;
}

// The optional "compute_type" member of either kind of request.
base::Result<Request> read_compute_type(const json& j, Request r) {
    const auto it = j.find("compute_type");
    if (it == j.end()) return r;
    const std::optional<whisper::ComputeType> type =
        it->is_string() ? whisper::parse_compute_type(it->get<std::string>()) : std::nullopt;
    if (!type) return base::Error{R"(request member "compute_type" must be "float32", "int8" or "bfloat16")"};
    r.compute_type = *type;
    return r;
}

}  // namespace

base::Result<std::string> encode_request(const Request& request) {
    const bool stream = request.source == Request::Source::stream;
    // nlohmann::json keeps members sorted by key: the order the contract names.
    json line = {{stream ? "stream_path" : "audio_path", request.path},
                 {"language", request.language},
                 {"model_name", request.model_name},
                 {"task", request.task}};
    // Sent only when asked for, so that a plain request stays as it always was.
    if (!stream && request.word_timestamps) line["word_timestamps"] = true;
    if (!request.loop_guard) line["loop_guard"] = false;
    if (stream && request.step_seconds) line["step_seconds"] = *request.step_seconds;
    if (request.compute_type != whisper::ComputeType::float32)
        line["compute_type"] = whisper::compute_type_name(request.compute_type);
    if (request.vad) line["vad"] = *request.vad;
    if (request.initial_prompt) line["initial_prompt"] = *request.initial_prompt;
    if (request.carry_initial_prompt) line["carry_initial_prompt"] = true;
    if (!request.replacements.empty()) {
        line["replacements"] = json::array();
        for (const whisper::Replacement& r : request.replacements)
            line["replacements"].push_back({{"from", r.from}, {"to", r.to}});
    }
    try {
        return line.dump();
    } catch (const json::exception& error) {
        return base::Error{std::string("Failed to serialize request: ") + error.what()};
    }
}

bool is_stop_line(std::string_view line) { return json::parse(line, nullptr, false) == json{{"stop", true}}; }

namespace {

// The members either kind of request may add: the voice detector, the loop guard and the spelling.
base::Result<Request> read_shared_members(const json& j, const char* what, Request r) {
    if (const auto it = j.find("vad"); it != j.end()) {
        if (!it->is_boolean()) return base::Error{std::string(what) + " member \"vad\" must be true or false"};
        r.vad = it->get<bool>();
    }
    if (const auto it = j.find("loop_guard"); it != j.end()) {
        if (!it->is_boolean()) return base::Error{std::string(what) + " member \"loop_guard\" must be true or false"};
        r.loop_guard = it->get<bool>();
    }
    if (const auto it = j.find("initial_prompt"); it != j.end()) {
        if (!it->is_string()) return base::Error{std::string(what) + " member \"initial_prompt\" must be text"};
        r.initial_prompt = it->get<std::string>();
    }
    if (const auto it = j.find("carry_initial_prompt"); it != j.end()) {
        if (!it->is_boolean())
            return base::Error{std::string(what) + " member \"carry_initial_prompt\" must be true or false"};
        r.carry_initial_prompt = it->get<bool>();
    }
    if (const auto it = j.find("replacements"); it != j.end()) {
        base::Result<std::vector<whisper::Replacement>> table = whisper::parse_replacements(it->dump());
        if (!table) return base::Error{std::string(what) + " member \"replacements\": " + table.error().message};
        r.replacements = std::move(*table);
    }
    return r;
}

}  // namespace

base::Result<Request> parse_request(std::string_view line) {
    const json j = parse_object(line);
    if (j.is_null()) return base::Error{"request is not a JSON object"};
    if (j.contains("stream_path")) {
        Request r{.source = Request::Source::stream};
        base::Result<Request> read = read_text_members(j, "stream_path", "stream request", std::move(r));
        if (read) read = read_shared_members(j, "stream request", std::move(*read));
        if (!read) return read;
        if (const auto it = j.find("step_seconds"); it != j.end()) {
            if (!it->is_number() || !(it->get<double>() > 0.0 && it->get<double>() <= kMaxStepSeconds))
                return base::Error{
                    "stream request member \"step_seconds\" must be a number of seconds above 0 and at most 30"};
            read->step_seconds = it->get<double>();
        }
        return read_compute_type(j, std::move(*read));
    }
    base::Result<Request> read = read_text_members(j, "audio_path", "request", Request{});
    if (read) read = read_shared_members(j, "request", std::move(*read));
    if (!read) return read;
    if (const auto it = j.find("word_timestamps"); it != j.end()) {
        if (!it->is_boolean()) return base::Error{"request member \"word_timestamps\" must be true or false"};
        read->word_timestamps = it->get<bool>();
    }
    return read_compute_type(j, std::move(*read));
}

Line classify_line(std::string_view raw_line) {
    const std::string text = base::utf8_lossy(raw_line);
    const std::string_view trimmed = base::trim_unicode_whitespace(text);
    for (auto [prefix, kind] : {std::pair{kResult, LineKind::result}, std::pair{kError, LineKind::error},
                                std::pair{kProgress, LineKind::progress}, std::pair{kSegment, LineKind::segment},
                                std::pair{kLive, LineKind::live}}) {
        if (trimmed.starts_with(prefix)) return {kind, std::string(trimmed.substr(prefix.size()))};
    }
    return {};
}

std::string progress_line(const Progress& p) {
    return std::string(kProgress) +
           base::json_text(ordered_json{{"phase", p.phase}, {"done", p.done}, {"total", p.total}});
}

std::string segment_line(const SegmentLine& s) {
    return std::string(kSegment) + base::json_text(ordered_json{{"start", s.start}, {"end", s.end}, {"text", s.text}});
}

std::string live_line(const LiveLine& l) {
    return std::string(kLive) +
           base::json_text(ordered_json{
               {"committed", l.committed}, {"tail", l.tail}, {"behind", l.behind}, {"seconds", l.seconds}});
}

std::string result_line(const whisper::Transcript& t, bool words) {
    ordered_json segments = ordered_json::array();
    for (const whisper::Segment& s : t.segments) {
        ordered_json segment{{"start", s.start}, {"end", s.end}, {"text", s.text}};
        if (words) {
            segment["words"] = ordered_json::array();
            for (const whisper::Word& w : s.words)
                segment["words"].push_back(
                    {{"word", w.word}, {"start", w.start}, {"end", w.end}, {"probability", w.probability}});
        }
        if (s.suspect) segment["suspect"] = whisper::suspect_json(*s.suspect);
        segments.push_back(std::move(segment));
    }
    ordered_json reply{{"text", strip_spaces(t.text)}, {"language", t.language}, {"segments", segments}};
    if (!t.prompt_dropped.empty()) reply["prompt_dropped"] = t.prompt_dropped;
    return std::string(kResult) + base::json_text(reply);
}

std::string error_result_line(const whisper::Error& error) {
    return std::string(kResult) +
           base::json_text(ordered_json{{"error", error.message}, {"code", error_code_name(error.code)}});
}

std::string error_line(std::string_view problem) { return std::string(kError).append(problem); }

std::optional<Progress> parse_progress(std::string_view payload) {
    const json object = parse_object(payload);
    auto phase = text_member(object, "phase");
    auto done = finite_number(object, "done");
    auto total = finite_number(object, "total");
    if (!phase || !done || !total) return std::nullopt;
    if (*phase != "loading" && *phase != "downloading" && *phase != "transcribing") return std::nullopt;
    return Progress{std::move(*phase), *done, *total};
}

std::optional<SegmentLine> parse_segment(std::string_view payload) {
    const json object = parse_object(payload);
    auto start = finite_number(object, "start");
    auto end = finite_number(object, "end");
    auto text = text_member(object, "text");
    if (!start || !end || !text) return std::nullopt;
    return SegmentLine{*start, *end, std::move(*text)};
}

std::optional<LiveLine> parse_live(std::string_view payload) {
    const json object = parse_object(base::utf8_lossy(payload));
    auto committed = text_member(object, "committed");
    auto tail = text_member(object, "tail");
    const auto behind = object.is_object() ? object.find("behind") : object.end();
    if (!committed || !tail || behind == object.end() || !behind->is_boolean()) return std::nullopt;
    return LiveLine{.committed = std::move(*committed),
                    .tail = std::move(*tail),
                    .behind = behind->get<bool>(),
                    .seconds = finite_number(object, "seconds").value_or(0)};
}

std::optional<whisper::Error> reply_error(std::string_view payload) {
    const json object = parse_object(payload);
    std::optional<std::string> message = text_member(object, "error");
    if (!message || message->empty()) return std::nullopt;
    whisper::Error error{whisper::ErrorCode::internal, std::move(*message)};
    if (const std::optional<std::string> code = text_member(object, "code")) {
        for (size_t i = 0; i < kCodeNames.size(); ++i)
            if (kCodeNames[i] == *code) error.code = static_cast<whisper::ErrorCode>(i);
    }
    return error;
}

bool is_transcript(std::string_view payload) {
    const json object = parse_object(payload);
    return object.is_object() && !object.contains("error");
}

std::string_view error_code_name(whisper::ErrorCode code) {
    const auto index = static_cast<size_t>(code);
    return index < kCodeNames.size() ? kCodeNames[index] : kCodeNames.back();
}

}  // namespace lumaro::daemon
