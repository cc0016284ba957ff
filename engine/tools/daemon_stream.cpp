#include "daemon_stream.h"

#include <chrono>
#include <ostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumaro/streaming.h"
#include "wav_tail.h"

namespace lumaro::whisper::tool {

namespace {

// How often the file is looked at between updates; also how soon a stop line is noticed.
constexpr std::chrono::milliseconds kPollInterval{50};
// A step above a window's length could never be heard whole.
constexpr double kMaxStepSeconds = 30.0;

}  // namespace

bool is_stop_line(const std::string& line) {
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    return j == nlohmann::json{{"stop", true}};
}

std::optional<StreamRequest> parse_stream_request(const std::string& line, std::string& problem) {
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("stream_path")) return std::nullopt;
    StreamRequest r;
    for (auto [key, field] : {std::pair{"stream_path", &r.stream_path}, std::pair{"language", &r.language},
                              std::pair{"model_name", &r.model_name}, std::pair{"task", &r.task}}) {
        const auto it = j.find(key);
        if (it == j.end() || !it->is_string()) {
            problem = std::string("stream request lacks the text member \"") + key + "\"";
            return std::nullopt;
        }
        *field = it->get<std::string>();
    }
    if (const auto it = j.find("step_seconds"); it != j.end()) {
        if (!it->is_number() || !(it->get<double>() > 0.0 && it->get<double>() <= kMaxStepSeconds)) {
            problem = "stream request member \"step_seconds\" must be a number of seconds above 0 and at most 30";
            return std::nullopt;
        }
        r.step_seconds = it->get<double>();
    }
    return r;
}

Result<Transcript> run_stream(Whisper& whisper, const StreamRequest& request, LineQueue& lines, std::ostream& out) {
    if (request.task != "transcribe" && request.task != "translate")
        return Error{ErrorCode::invalid_argument,
                     "unknown task \"" + request.task + "\"; expected transcribe or translate"};
    std::optional<WavTail> file;
    try {
        file.emplace(request.stream_path);
    } catch (const WavTailError& e) {
        return Error{ErrorCode::audio, e.what()};
    }
    StreamingParams params;
    if (request.language != "auto") params.language = request.language;
    params.task = request.task;
    params.step_seconds = request.step_seconds;
    StreamingSession session(whisper, params);

    std::vector<float> fresh;
    bool stopping = false;
    for (;;) {
        fresh.clear();
        try {
            file->read_new(fresh);
        } catch (const WavTailError& e) {
            return Error{ErrorCode::audio, e.what()};
        }
        session.add_samples(fresh);
        if (stopping) break;
        Result<std::optional<LiveUpdate>> update = session.update();
        if (!update) return update.error();
        if (const std::optional<LiveUpdate>& u = *update) {
            const nlohmann::ordered_json live{
                {"committed", u->committed}, {"tail", u->tail}, {"behind", u->behind}, {"seconds", u->audio_seconds}};
            out << "LIVE:" << live.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
        }
        std::string line;
        // Any line ends the stream: the app sends {"stop":true} once the recorder has finished.
        if (lines.next_within(kPollInterval, line) != LineQueue::Wait::timeout) stopping = true;
    }
    return session.finish();
}

}  // namespace lumaro::whisper::tool
