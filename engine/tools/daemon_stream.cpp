#include "daemon_stream.h"

#include <chrono>
#include <ostream>
#include <vector>

#include "lumaro/replacements.h"
#include "lumaro/streaming.h"
#include "wav_tail.h"

namespace lumaro::whisper::tool {

namespace {

// How often the file is looked at between updates; also how soon a stop line is noticed.
constexpr std::chrono::milliseconds kPollInterval{50};

}  // namespace

Result<Transcript> run_stream(Whisper& whisper, const daemon::Request& request, const VoiceDetector* voice_detector,
                              LineQueue& lines, std::ostream& out) {
    if (request.task != "transcribe" && request.task != "translate")
        return Error{ErrorCode::invalid_argument,
                     "unknown task \"" + request.task + "\"; expected transcribe or translate"};
    std::optional<WavTail> file;
    try {
        file.emplace(request.path);
    } catch (const WavTailError& e) {
        return Error{ErrorCode::audio, e.what()};
    }
    StreamingParams params;
    if (request.language != "auto") params.language = request.language;
    params.task = request.task;
    params.step_seconds = request.step_seconds.value_or(daemon::kDefaultStepSeconds);
    params.voice_detector = voice_detector;
    params.initial_prompt = request.initial_prompt;
    params.loop_guard = request.loop_guard;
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
            LiveWords text = replace_live(u->committed, u->tail, request.replacements);
            out << daemon::live_line({.committed = std::move(text.committed),
                                      .tail = std::move(text.tail),
                                      .behind = u->behind,
                                      .seconds = u->audio_seconds})
                << std::endl;
        }
        std::string line;
        // Any line ends the stream: the app sends {"stop":true} once the recorder has finished.
        if (lines.next_within(kPollInterval, line) != LineQueue::Wait::timeout) stopping = true;
    }
    return session.finish();
}

}  // namespace lumaro::whisper::tool
