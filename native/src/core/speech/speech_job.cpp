#include "speech/speech_job.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lumaro/base/child_process.h"
#include "lumaro/base/fd_io.h"
#include "lumaro/base/unique_fd.h"

namespace lumaro {

namespace {

SpeechResult run_attempt(const SpeechCommand& command) {
    auto child = base::ChildProcess::spawn({.program = command.program, .args = command.args});
    if (!child) return {false, command.program + " could not be started: " + child.error().message};
    auto status = child.value().wait();
    if (!status) return {false, status.error().message};
    const int code = status.value();
    if (WIFEXITED(code)) {
        if (WEXITSTATUS(code) == 0) return {true, ""};
        return {false, command.program + " exited with status " + std::to_string(WEXITSTATUS(code))};
    }
    // Stop Speaking ends the program with a signal: that is an ending, not a failure.
    if (WIFSIGNALED(code) && (WTERMSIG(code) == SIGTERM || WTERMSIG(code) == SIGINT || WTERMSIG(code) == SIGKILL)) {
        return {true, "stopped"};
    }
    return {false, command.program + " ended abnormally (signal " + std::to_string(WTERMSIG(code)) + ")"};
}

bool speech_server_ready() {
    auto listed = base::run_process({"spd-say", "-O"});
    return listed && listed.value().succeeded() && speech_server_can_speak(listed.value().out);
}

// A text file only this user can read, removed when the holder goes.
class SpokenTextFile {
public:
    explicit SpokenTextFile(const std::string& text) {
        std::string name = (std::filesystem::temp_directory_path() / "lumaro-speech-XXXXXX").string();
        base::UniqueFd fd(::mkstemp(name.data()));
        if (!fd.valid()) return;
        path_ = name;
        if (!base::write_all(fd, text)) remove();
    }
    SpokenTextFile(const SpokenTextFile&) = delete;
    SpokenTextFile& operator=(const SpokenTextFile&) = delete;
    ~SpokenTextFile() { remove(); }

    const std::string& path() const { return path_; }

private:
    void remove() {
        if (!path_.empty()) ::unlink(path_.c_str());
        path_.clear();
    }
    std::string path_;
};

SpeechResult speak_with_espeak(const SpeechJob& job) {
    if (job.text.size() <= kLongestSpokenArgument) return run_attempt(speech_attempts(job).back());
    const SpokenTextFile file(job.text);
    if (file.path().empty())
        return {false, "the text could not be handed to espeak: no temporary file could be written"};
    return run_attempt(espeak_reading_file(job, file.path()));
}

}  // namespace

bool run_to_success(const SpeechCommand& command) {
    const SpeechResult result = run_attempt(command);
    return result.ok && result.message.empty();
}

SpeechResult run_speech_job(const SpeechJob& job, const std::function<bool()>& stopped) {
    const std::vector<std::string> pieces = speech_pieces(job.text);
    size_t spoken = 0;
    if (speech_server_ready()) {
        // With the language, then without it; a piece that fails is tried again the next way.
        for (const size_t attempt : {size_t{0}, size_t{1}}) {
            for (; spoken < pieces.size(); ++spoken) {
                if (stopped()) return {true, "stopped"};
                SpeechJob piece = job;
                piece.text = pieces[spoken];
                const SpeechResult result = run_attempt(speech_attempts(piece).at(attempt));
                if (!result.ok) break;
                if (!result.message.empty()) return result;
            }
            if (spoken == pieces.size()) return {true, ""};
        }
    }
    if (stopped()) return {true, "stopped"};
    SpeechJob rest = job;
    rest.text.clear();
    for (size_t i = spoken; i < pieces.size(); ++i) rest.text += pieces[i];
    return speak_with_espeak(rest);
}

}  // namespace lumaro
