// lumaro-whisper bench --download-mb N: the model downloader against curl on the same file from a
// local HTTP server (Python's http.server), and the cost of the SHA-256 check per GiB.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands.h"
#include "lumaro/base/child_process.h"
#include "lumaro/model_files.h"
#include "sha256.h"

namespace lumaro::whisper::tool {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void write_random_file(const fs::path& path, uint64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block(1 << 17);
    for (uint64_t written = 0; written < bytes;) {
        for (auto& v : block) v = rng();
        const auto n = std::min<uint64_t>(bytes - written, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The server's first line names its port: "Serving HTTP on 127.0.0.1 port 40123 (...".
std::string read_port(base::ChildProcess& server) {
    std::string line;
    char c;
    while (::read(server.stdout_fd().get(), &c, 1) == 1 && c != '\n') line += c;
    const auto at = line.find(" port ");
    if (at == std::string::npos) throw std::runtime_error("the HTTP server did not start: " + line);
    return line.substr(at + 6, line.find(' ', at + 6) - at - 6);
}

struct OurRun {
    double download_s = 0;
    double verify_s = 0;
};

OurRun run_ours(const std::string& base_url, const ModelInfo& info, const fs::path& folder) {
    fs::remove_all(folder);
    DownloadOptions options;
    options.base_url = base_url;
    Clock::time_point verifying{};
    options.status = [&](const DownloadStatus& s) {
        if (s.state == DownloadStatus::State::verifying && verifying == Clock::time_point{}) verifying = Clock::now();
    };
    const auto start = Clock::now();
    if (Result<fs::path> placed = ensure_model_file(info, folder, options); !placed)
        throw std::runtime_error(placed.error().message);
    const auto end = Clock::now();
    return {std::chrono::duration<double>(verifying - start).count(),
            std::chrono::duration<double>(end - verifying).count()};
}

double run_curl(const std::string& url, const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const auto start = Clock::now();
    auto curl =
        base::ChildProcess::spawn({.program = "curl", .args = {"-sS", "-o", (folder / "bench.pt").string(), url}});
    if (!curl) throw std::runtime_error("cannot start curl: " + curl.error().message);
    const auto status = curl->wait();
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) throw std::runtime_error("curl failed");
    return seconds_since(start);
}

}  // namespace

int run_download_bench(int megabytes, const fs::path& dir) {
    const uint64_t bytes = static_cast<uint64_t>(megabytes) * 1024 * 1024;
    const fs::path served = dir / "served";
    fs::create_directories(served);
    const fs::path file = served / "bench.pt";
    if (!fs::exists(file) || fs::file_size(file) != bytes) write_random_file(file, bytes);
    const auto hash_start = Clock::now();
    const std::string sha = sha256_file(file);
    const double hash_s = seconds_since(hash_start);

    auto server = base::ChildProcess::spawn(
        {.program = "/usr/bin/python3",
         .args = {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", served.string()},
         .out = base::Stdio::pipe,
         .err = base::Stdio::null});
    if (!server) throw std::runtime_error("cannot start python3: " + server.error().message);
    const std::string base_url = "http://127.0.0.1:" + read_port(*server);
    ModelInfo info{.name = "bench", .sha256 = sha, .size_bytes = bytes};
    info.file_name = "bench.pt";

    // Alternating, best of three each: other work on the cores shows in both alike.
    double best_ours = 1e9, best_verify = 1e9, best_curl = 1e9;
    for (int i = 0; i < 3; ++i) {
        const OurRun ours = run_ours(base_url, info, dir / "ours");
        best_ours = std::min(best_ours, ours.download_s);
        best_verify = std::min(best_verify, ours.verify_s);
        best_curl = std::min(best_curl, run_curl(base_url + "/bench.pt", dir / "curl"));
    }
    server->kill_hard();
    (void)server->wait();

    const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    const double gib = mib / 1024.0;
    std::printf("download of %d MiB from a local server (python3 http.server), best of 3\n", megabytes);
    std::printf("%-28s %10.1f MiB/s\n", "lumaro downloader", mib / best_ours);
    std::printf("%-28s %10.1f MiB/s\n", "curl -o", mib / best_curl);
    std::printf("%-28s %10.2f\n", "ratio (ours / curl)", best_curl / best_ours);
    std::printf("%-28s %10.2f s per GiB\n", "check + fsync after download", best_verify / gib);
    std::printf("%-28s %10.2f s per GiB\n", "SHA-256 of a cached file", hash_s / gib);
    fs::remove_all(dir / "ours");
    fs::remove_all(dir / "curl");
    return 0;
}

}  // namespace lumaro::whisper::tool
