// `lumaro-whisper serve`: the OpenAI-compatible audio API for other programs on this computer.
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>

#include "commands.h"
#include "http_server.h"
#include "lumaro/whisper.h"
#include "voice_detector_file.h"

namespace lumaro::whisper::tool {

namespace {

constexpr const char* kHelp = R"(usage: lumaro-whisper serve [options]

  --host ADDRESS         default 127.0.0.1; any other than the loopback needs --api_key_file
  --port N               default 8765; 0 takes a free one (the address is printed)
  --model_dir DIR        the models served; default the model cache folder ($HOME/.cache/whisper)
  --threads N            threads a transcription; default: the physical cores less one, at least 1
  --compute_type TYPE    float32, int8 or bfloat16 (see transcribe --help); default float32
  --api_key_file FILE    clients must send "Authorization: Bearer <the file's first line>"
  --max_upload_mb N      largest upload; default 100
  --concurrency N        transcriptions at once; default 1
  --queue N              requests that may wait for one; default 8 (then 429)
  --model_memory_mb N    models kept loaded up to this size; default 4096
  --default_model NAME   what "whisper-1" stands for; default small
  --exit_with_parent     end when the program that started this one ends (the app's own server)
  -h, --help             this help
)";

// The options that take a value.
constexpr std::string_view kOptions[] = {
    "host",        "port",  "model_dir",       "threads",       "api_key_file", "max_upload_mb",
    "concurrency", "queue", "model_memory_mb", "default_model", "compute_type"};

struct UsageError {
    std::string message;
};

int whole_number(const std::string& name, const std::string& v, int min) {
    size_t used = 0;
    long n = 0;
    try {
        n = std::stol(v, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != v.size() || v.empty() || n < min || n > 1000000)
        throw UsageError{"--" + name + " takes a whole number of at least " + std::to_string(min) + ", not '" + v +
                         "'"};
    return static_cast<int>(n);
}

// The key is the file's first line; a key on the command line would show in every process list.
std::string read_key(const std::string& file) {
    std::ifstream in(file);
    if (!in) throw UsageError{"cannot read the API key file \"" + file + "\""};
    std::string key;
    std::getline(in, key);
    while (!key.empty() && (key.back() == '\r' || key.back() == ' ' || key.back() == '\t')) key.pop_back();
    if (key.empty()) throw UsageError{"the API key file \"" + file + "\" starts with an empty line"};
    return key;
}

}  // namespace

int run_serve(const std::vector<std::string>& args) {
    constexpr const char* kName = "lumaro-whisper serve: ";
    serve::ServerOptions o;
    o.model_dir = default_model_dir();
    bool exit_with_parent = false;
    try {
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (a == "-h" || a == "--help") {
                std::cout << kHelp;
                return 0;
            }
            if (a == "--exit_with_parent") {
                exit_with_parent = true;
                continue;
            }
            std::string name = a.rfind("--", 0) == 0 ? a.substr(2) : "", value;
            if (name.empty()) throw UsageError{"unexpected argument '" + a + "'"};
            if (const auto eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name.resize(eq);
            } else {
                if (std::find(std::begin(kOptions), std::end(kOptions), name) == std::end(kOptions))
                    throw UsageError{"unknown option --" + name};
                if (i + 1 >= args.size()) throw UsageError{"--" + name + " needs a value"};
                value = args[++i];
            }
            if (name == "host")
                o.host = value;
            else if (name == "port")
                o.port = whole_number(name, value, 0);
            else if (name == "model_dir")
                o.model_dir = value;
            else if (name == "threads")
                o.threads = whole_number(name, value, 1);
            else if (name == "api_key_file")
                o.api_key = read_key(value);
            else if (name == "max_upload_mb")
                o.max_upload_bytes = static_cast<uint64_t>(whole_number(name, value, 1)) << 20;
            else if (name == "concurrency")
                o.concurrency = whole_number(name, value, 1);
            else if (name == "queue")
                o.queue = whole_number(name, value, 0);
            else if (name == "model_memory_mb")
                o.model_memory_bytes = static_cast<uint64_t>(whole_number(name, value, 1)) << 20;
            else if (name == "default_model")
                o.default_model = value;
            else if (name == "compute_type") {
                const std::optional<ComputeType> type = parse_compute_type(value);
                if (!type) throw UsageError{"--compute_type takes float32, int8 or bfloat16, not '" + value + "'"};
                o.compute_type = *type;
            } else
                throw UsageError{"unknown option --" + name};
        }
        if (o.port > 65535) throw UsageError{"--port takes 0 to 65535"};
        if (!serve::is_loopback_host(o.host) && !serve::is_ip_address(o.host))
            throw UsageError{"--host takes an IP address (127.0.0.1, ::1, 0.0.0.0, ...), not '" + o.host + "'"};
        if (!serve::is_loopback_host(o.host) && !o.api_key)
            throw UsageError{"refusing to listen on " + o.host +
                             " without --api_key_file: anyone who can reach that address could use this computer's "
                             "models. Give a key file, or keep the default --host 127.0.0.1"};
    } catch (const UsageError& e) {
        std::cerr << kName << e.message << " (see lumaro-whisper serve --help)\n";
        return 2;
    }
    if (exit_with_parent) {
        // Even an app that crashes must not leave a server listening for nobody.
        const pid_t parent = ::getppid();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) return 0;
    }
    // Transcripts as transcribe's: text over audio without speech is told by the same detector.
    Result<std::optional<VoiceDetector>> detector = voice_detector_at(default_voice_detector_file(), false);
    if (!detector) {
        std::cerr << kName << detector.error().message << "\n";
        return 1;
    }
    if (*detector) o.voice_detector = &**detector;
    return serve::run_server(o);
}

}  // namespace lumaro::whisper::tool
