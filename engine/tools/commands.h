#pragma once
// The subcommands of lumaro-whisper. Each takes the arguments after its name and returns the exit
// status: 0 success, 1 failure, 2 a usage error.
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace lumaro::whisper::tool {

int run_transcribe(const std::vector<std::string>& args);
// 0 when no file failed, 3 when some did, 2 a usage error, 1 a model that cannot be
// loaded or a report that cannot be written.
int run_batch(const std::vector<std::string>& args);
int run_daemon(const std::vector<std::string>& args, std::istream& in, std::ostream& out);
int run_bench(const std::vector<std::string>& args);
int run_bench_live(const std::vector<std::string>& args);
int run_bench_batched(const std::vector<std::string>& args);
int run_bench_vad(const std::vector<std::string>& args);
int run_serve(const std::vector<std::string>& args);
// The downloader against curl on a file of this many MiB served from 127.0.0.1, working in dir.
int run_download_bench(int megabytes, const std::filesystem::path& dir);

}  // namespace lumaro::whisper::tool
