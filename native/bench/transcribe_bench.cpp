// transcribe_audio_base64 on a 100 MiB data URL against a fake daemon: the time
// from the command receiving its argument to the request line reaching the
// daemon, and the extra peak memory of the native side. Prints figures only.
//
//   cmake --build build --target native_transcribe_bench && ./build/native/native_transcribe_bench
//
// The temporary file goes below $TMPDIR (default /tmp); TMPDIR=/dev/shm leaves the disk out.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <time.h>

#include <nlohmann/json.hpp>

#include "transcription/base64.h"
#include "transcription/commands.h"
#include "transcription/daemon_state.h"
#include "transcription/temp_audio.h"

namespace {

// The figures here do not look at events.
class NoEvents final : public lumaro::EventSink {
public:
    void send(std::string_view, std::string) override {}
};

lumaro::CommandResult<lumaro::TranscriptionReply> transcribe_base64(lumaro::DaemonState& daemon,
                                                                    lumaro::TranscribeAudioBase64Request request) {
    NoEvents events;
    lumaro::DaemonTranscriber transcriber(daemon, events);
    lumaro::RecordingState recording(daemon.paths());
    lumaro::AppServices app{recording, transcriber, daemon.paths(), events};
    return lumaro::handle(app, std::move(request));
}

constexpr size_t kDataUrlBytes = 100u << 20;

int64_t monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// A field of /proc/self/status in kB (VmRSS, VmHWM).
long status_kb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

std::string random_data_url(size_t total) {
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string url = "data:audio/webm;codecs=opus;base64,";
    size_t payload = (total - url.size()) / 4 * 4;
    url.reserve(url.size() + payload);
    std::mt19937_64 random(42);
    while (payload > 0) {
        uint64_t bits = random();
        for (int i = 0; i < 10 && payload > 0; ++i, --payload, bits >>= 6) url.push_back(kAlphabet[bits & 63]);
    }
    return url;
}

}  // namespace

int main() {
    const std::filesystem::path bench_dir = LUMARO_BENCH_DIR;
    const std::filesystem::path tmp = std::filesystem::temp_directory_path() / "lumaro-transcribe-bench";
    std::filesystem::create_directories(tmp);
    setenv("TMPDIR", tmp.c_str(), 1);

    lumaro::DaemonState daemon({"/usr/bin/python3", (bench_dir / "timestamp_daemon.py").string(), ""}, tmp);
    // Warm-up: starts the daemon, so the measured call finds it running.
    auto warm = transcribe_base64(daemon, {.audio_base64 = "data:audio/webm;base64,AAAA",
                                           .model_name = "tiny",
                                           .language = "auto",
                                           .task = "transcribe"});
    if (!warm) {
        std::fprintf(stderr, "warm-up failed: %s\n", warm.error().message.c_str());
        return 1;
    }

    const std::string master = random_data_url(kDataUrlBytes);
    {
        std::ifstream loadavg("/proc/loadavg");
        std::string load;
        std::getline(loadavg, load);
        std::printf("load average: %s; temporary folder: %s\n", load.c_str(), tmp.c_str());
    }
    const double payload_mb = double(kDataUrlBytes) / (1 << 20);

    // The decoder alone, in place on a copy, for its throughput.
    {
        std::string copy = master;
        int64_t decode_start = monotonic_ns();
        std::string decoded = lumaro::decode_data_url(std::move(copy));
        double decode_s = double(monotonic_ns() - decode_start) / 1e9;
        std::printf("data URL %.1f MiB, decoded %.1f MiB\n", payload_mb, double(decoded.size()) / (1 << 20));
        std::printf("decode_base64 alone: %.3f s (%.0f MiB/s of input)\n", decode_s, payload_mb / decode_s);
    }

    // Several calls: the first one writes a new temporary file, later ones
    // overwrite it, as the app does from its second upload on.
    std::printf("%-6s %-28s %-16s %s\n", "call", "call -> request at daemon", "call -> return", "extra peak memory");
    for (int run = 1; run <= 5; ++run) {
        std::string data_url = master;
        {
            std::ofstream reset("/proc/self/clear_refs");
            reset << "5";  // resets VmHWM to the current RSS
        }
        const long rss_before_kb = status_kb("VmRSS");
        const int64_t start = monotonic_ns();
        auto outcome = transcribe_base64(
            daemon,
            {.audio_base64 = std::move(data_url), .model_name = "tiny", .language = "auto", .task = "transcribe"});
        const int64_t returned = monotonic_ns();
        const long peak_kb = status_kb("VmHWM");
        if (!outcome) {
            std::fprintf(stderr, "call failed: %s\n", outcome.error().message.c_str());
            return 1;
        }
        const auto reply = nlohmann::json::parse(outcome->text);
        const int64_t arrived = reply.at("arrived_ns").get<int64_t>();
        // RSS only: the file's pages belong to the page cache (to memory itself on a tmpfs).
        const double extra_mb = double(std::max(0L, peak_kb - rss_before_kb)) / 1024;
        std::printf("%-6d %-28.3f %-16.3f %.1f MiB (%.2f x the data URL)\n", run, double(arrived - start) / 1e9,
                    double(returned - start) / 1e9, extra_mb, extra_mb / payload_mb);
    }

    // The same steps one by one, to see where the time goes.
    for (int run = 1; run <= 3; ++run) {
        std::string data_url = master;
        int64_t t0 = monotonic_ns();
        std::string audio = lumaro::decode_data_url(std::move(data_url));
        int64_t t1 = monotonic_ns();
        auto file = lumaro::write_temp_audio(lumaro::temp_audio_path(), audio);
        int64_t t2 = monotonic_ns();
        std::string().swap(audio);
        int64_t t3 = monotonic_ns();
        NoEvents events;
        auto reply = lumaro::DaemonTranscriber(daemon, events)
                         .transcribe_file({.file_path = lumaro::temp_audio_path(),
                                           .model_name = "tiny",
                                           .language = "auto",
                                           .task = "transcribe"});
        int64_t t4 = monotonic_ns();
        if (!file || !reply) return 1;
        std::printf("steps %d: decode %.3f s, write %.3f s, free %.3f s, exchange %.3f s\n", run, double(t1 - t0) / 1e9,
                    double(t2 - t1) / 1e9, double(t3 - t2) / 1e9, double(t4 - t3) / 1e9);
    }

    std::filesystem::remove_all(tmp);
    return 0;
}
