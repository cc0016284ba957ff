#pragma once
// The OpenAI-compatible audio API on libsoup's server: POST /v1/audio/transcriptions and
// /v1/audio/translations (multipart uploads, with a length or chunked), GET /v1/models and
// GET /health.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "lumaro/whisper.h"

namespace lumaro::whisper::serve {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 8765;  // 0: any free port (the address is printed)
    std::filesystem::path model_dir;
    int threads = 0;  // per transcription; 0: from the machine, as transcribe takes them
    ComputeType compute_type = ComputeType::float32;
    std::optional<std::string> api_key;  // required off the loopback
    uint64_t max_upload_bytes = 100ull << 20;
    int concurrency = 1;  // transcriptions at once
    int queue = 8;        // requests that may wait for one
    uint64_t model_memory_bytes = 4ull << 30;
    // The model "whisper-1", the name OpenAI's clients send by default, stands for.
    std::string default_model = "small";
    // Tells the loop guard where speech was heard, as for transcribe; unset: the energy gate. Must
    // outlive the server.
    const VoiceDetector* voice_detector = nullptr;
};

// Whether host names the loopback ("localhost", 127.0.0.0/8, ::1); false for what is not an address.
bool is_loopback_host(const std::string& host);
// Whether host is an IPv4 or IPv6 address.
bool is_ip_address(const std::string& host);

// Serves until SIGINT or SIGTERM. "Listening on http://HOST:PORT" goes to standard output once the
// socket is bound; one line a request to standard error. Returns the exit status.
int run_server(const ServerOptions& options);

}  // namespace lumaro::whisper::serve
