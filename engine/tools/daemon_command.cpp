// The transcription daemon the app talks to: one compact JSON request a line on stdin, one
// "RESULT:" line a reply on stdout, every line as lumaro/daemon_protocol.h encodes it. Failures
// that belong to the request are answered as RESULT:{"error":...,"code":...} so the app shows them;
// a line that is not a request gets "ERROR:". Other stdout lines come before the reply: "progress:
// ..." for people, and "PROGRESS:{...}" and "SEGMENT:{...}" for the app (README.md); a launcher
// that knows only the reply skips them all.
// SIGUSR1 cancels the request being worked on (see cancel_requested below).
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "commands.h"
#include "daemon_stream.h"
#include "line_queue.h"
#include "lumaro/daemon_protocol.h"
#include "lumaro/replacements.h"
#include "lumaro/whisper.h"
#include "voice_detector_file.h"

namespace lumaro::whisper::tool {

namespace {

// Cancelling is a signal rather than a line on standard input: the input is read only between
// requests, while a cancel must reach the engine in the middle of one. Requests are numbered from
// 1 in the order their lines are read; a SIGUSR1 sent with sigqueue() (or pidfd_send_signal with
// SI_QUEUE) carries the number of the request it cancels, so a cancel that arrives before its
// request has been read still cancels it, and one that arrives late cancels nothing later. A plain
// SIGUSR1 cancels the request being worked on, if any. Process-wide because a signal handler can
// reach nothing else.
std::atomic<int64_t> current_request{0};
std::atomic<int64_t> cancelled_through{0};
std::atomic<bool> cancel_requested{false};
static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "used from a signal handler");

void on_cancel_signal(int, siginfo_t* info, void*) {
    if (info != nullptr && info->si_code == SI_QUEUE) {
        const int64_t through = info->si_value.sival_int;
        if (through > cancelled_through.load()) cancelled_through.store(through);
        if (through >= current_request.load()) cancel_requested.store(true);
    } else {
        cancel_requested.store(true);
    }
}

void install_cancel_handler() {
    struct sigaction action {};
    action.sa_sigaction = on_cancel_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    ::sigaction(SIGUSR1, &action, nullptr);
}

// Called as each request line is read: its number, and whether a cancel for it came first.
void start_request() {
    const int64_t number = current_request.load() + 1;
    current_request.store(number);
    cancel_requested.store(cancelled_through.load() >= number);
}

class Daemon {
public:
    Daemon(std::ostream& out, std::filesystem::path cache_dir, std::string download_base, bool allow_download,
           std::filesystem::path voice_detector)
        : out_(out),
          cache_dir_(std::move(cache_dir)),
          download_base_(std::move(download_base)),
          allow_download_(allow_download),
          voice_(std::move(voice_detector)) {}

    void handle(const std::string& line, LineQueue& lines) {
        // The app's stop can cross a stream's early reply (an error): it is no request and gets no answer.
        if (daemon::is_stop_line(line)) return;
        const base::Result<daemon::Request> request = daemon::parse_request(line);
        if (!request) {
            out_ << daemon::error_line(request.error().message) << std::endl;
            return;
        }
        if (request->source == daemon::Request::Source::stream) {
            handle_stream(*request, lines);
            return;
        }
        // Model and audio are read before the first window; neither has a measure of its own.
        progress_line("loading", 0, 0);
        if (const std::optional<Error> error = ensure_model(request->model_name, request->compute_type)) {
            out_ << daemon::error_result_line(*error) << std::endl;
            return;
        }
        if (cancel_requested.load()) {
            out_ << daemon::error_result_line({ErrorCode::cancelled, std::string(kCancelledMessage)}) << std::endl;
            return;
        }
        TranscribeParams params;
        // Asked for, the detector must be there: a transcript of everything would not be what was asked.
        // Not asked for, it still tells where speech was heard; without it the energy gate does.
        const bool skip = request->vad.value_or(false);
        if (Result<const VoiceDetector*> detector = voice_.get()) {
            params.voice_detector = *detector;
            params.skip_without_speech = skip;
        } else if (skip) {
            out_ << daemon::error_result_line(detector.error()) << std::endl;
            return;
        }
        if (request->language != "auto") params.language = request->language;
        params.task = request->task;
        params.word_timestamps = request->word_timestamps;
        params.loop_guard = request->loop_guard;
        params.initial_prompt = request->initial_prompt;
        params.carry_initial_prompt = request->carry_initial_prompt;
        const std::vector<Replacement>& table = request->replacements;
        params.progress = [this](int window, int n) {
            out_ << "progress: window " << window << " of " << n << std::endl;
        };
        params.audio_progress = [this](double done, double total) { progress_line("transcribing", done, total); };
        // A phrase that runs on into the next segment is put right in the result, not here.
        params.segment_ready = [this, &table](const Segment& s) {
            // A dropped copy is no text to show as it comes; the reply still lists it, marked.
            if (s.dropped()) return;
            out_ << daemon::segment_line({.start = s.start, .end = s.end, .text = replace_words(s.text, table)})
                 << std::endl;
        };
        params.cancel = &cancel_requested;
        Result<Transcript> t = whisper_->transcribe_file(request->path, params);
        if (t) apply_replacements(*t, table);
        out_ << (t ? daemon::result_line(*t, request->word_timestamps) : daemon::error_result_line(t.error()))
             << std::endl;
    }

private:
    void handle_stream(const daemon::Request& request, LineQueue& lines) {
        if (const std::optional<Error> error = ensure_model(request.model_name, request.compute_type)) {
            out_ << daemon::error_result_line(*error) << std::endl;
            return;
        }
        // Live text falls back to the energy gate without the detector: it still works, only hears less well.
        const VoiceDetector* detector = nullptr;
        if (request.vad.value_or(true)) {
            if (Result<const VoiceDetector*> d = voice_.get()) {
                detector = *d;
            } else {
                out_ << "progress: " << d.error().message << "; silence is told by its level" << std::endl;
            }
        }
        Result<Transcript> t = run_stream(*whisper_, request, detector, lines, out_);
        if (t) apply_replacements(*t, request.replacements);
        out_ << (t ? daemon::result_line(*t, false) : daemon::error_result_line(t.error())) << std::endl;
    }

    void progress_line(const char* phase, double done, double total) {
        out_ << daemon::progress_line({.phase = phase, .done = done, .total = total}) << std::endl;
    }

    // Loads the named model unless it is the one in memory. Returns the failure for the user.
    std::optional<Error> ensure_model(const std::string& name, ComputeType compute_type) {
        if (whisper_ && name == loaded_name_ && compute_type == loaded_type_) return std::nullopt;
        LoadParams load;
        load.compute_type = compute_type;
        load.download_base = download_base_;
        load.allow_download = allow_download_;
        load.vocabulary_dir = cache_dir_;
        int last = -1;
        load.download_progress = [this, &last](int percent) {
            if (percent == last) return;
            last = percent;
            out_ << "progress: downloading " << percent << "%" << std::endl;
            progress_line("downloading", percent, 100);
        };
        Result<std::filesystem::path> path = find_model_file(name, cache_dir_, load);
        if (!path) {
            const ErrorCode code = path.error().code;
            if (code == ErrorCode::model || code == ErrorCode::not_downloaded) return path.error();
            return Error{code, "The model \"" + name + "\" could not be downloaded: " + path.error().message};
        }
        out_ << "progress: loading model " << name << " from " << path->string() << std::endl;
        whisper_.reset();
        loaded_name_.clear();
        Result<Whisper> w = Whisper::load(*path, load);
        if (!w && w.error().code == ErrorCode::not_downloaded) return w.error();
        if (!w) return Error{w.error().code, "The model \"" + name + "\" could not be loaded: " + w.error().message};
        whisper_.emplace(std::move(*w));
        loaded_name_ = name;
        loaded_type_ = compute_type;
        return std::nullopt;
    }

    std::ostream& out_;
    std::filesystem::path cache_dir_;
    std::string download_base_;
    bool allow_download_;
    std::optional<Whisper> whisper_;
    std::string loaded_name_;
    ComputeType loaded_type_ = ComputeType::float32;
    VoiceDetectorFile voice_;
};

}  // namespace

// Options: --no-download (the app's daemon, whose models are fetched by the app where the user
// sees it), --model-dir DIR (the app's model folder, so that the two never work it out apart) and
// --vad-model FILE (the voice detector; default the one installed with the program).
int run_daemon(const std::vector<std::string>& args, std::istream& in, std::ostream& out) {
    bool allow_download = true;
    std::filesystem::path model_dir = default_model_dir();
    std::filesystem::path voice_detector = default_voice_detector_file();
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--no-download") {
            allow_download = false;
        } else if (args[i] == "--model-dir" && i + 1 < args.size() && !args[i + 1].empty()) {
            model_dir = args[++i];
        } else if (args[i] == "--vad-model" && i + 1 < args.size() && !args[i + 1].empty()) {
            voice_detector = args[++i];
        } else {
            std::cerr << "lumaro-whisper daemon: takes only --no-download, --model-dir DIR and --vad-model FILE (got '"
                      << args[i] << "')\n";
            return 2;
        }
    }
    // The app that started us may end at any moment, even by a crash; a
    // transcription must not go on using a core for nobody.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) return 0;
    install_cancel_handler();
    const char* base = std::getenv("LUMARO_WHISPER_DOWNLOAD_BASE");
    Daemon server(out, model_dir, base ? base : "", allow_download, voice_detector);
    LineQueue lines(in);
    while (const std::optional<std::string> line = lines.next()) {
        // A stop line is no request (see handle()), so it takes no number a cancel could name.
        if (!daemon::is_stop_line(*line)) start_request();
        try {
            server.handle(*line, lines);
        } catch (const std::exception& e) {
            // A request must never take the daemon down; the app would lose every later one.
            out << daemon::error_result_line({ErrorCode::internal, std::string("internal error: ") + e.what()})
                << std::endl;
        }
    }
    return 0;
}

}  // namespace lumaro::whisper::tool
