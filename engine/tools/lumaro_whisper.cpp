// lumaro-whisper: transcribe files, serve the app's transcription daemon, or benchmark the engine.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "blas.h"
#include "commands.h"
#include "kernels.h"
#include "lumaro/base/version.h"

namespace {

constexpr const char* kUsage =
    "usage: lumaro-whisper transcribe [options] FILE...   (see lumaro-whisper transcribe --help)\n"
    "       lumaro-whisper batch [options] FILE|FOLDER... [--manifest LIST]   (see lumaro-whisper batch --help)\n"
    "       lumaro-whisper daemon [--no-download] [--model-dir DIR] [--vad-model FILE]   requests on stdin\n"
    "       lumaro-whisper bench [--sizes tiny,base,small] [--dir DIR] [--threads N,...] [--tokens N]\n"
    "       lumaro-whisper bench --download-mb N [--dir DIR]   the model downloader against curl\n"
    "       lumaro-whisper bench-batched --vocabulary FILE [--size tiny] [--minutes 60] [--threads 4] [--batch_size "
    "8]\n"
    "                                    [--tokens 100] [--rounds 1] [--dir DIR]\n"
    "       lumaro-whisper bench-live SPEECH.wav [--sizes tiny,base] [--dir DIR] [--threads N] [--step S]\n"
    "       lumaro-whisper bench-vad SPEECH.wav [--minutes 60] [--vocabulary DIR]   the voice detector\n"
    "       lumaro-whisper serve [--host 127.0.0.1] [--port 8765] [--model_dir DIR] [--api_key_file F]\n"
    "       lumaro-whisper --version\n";

}  // namespace

int main(int argc, char** argv) {
    // OpenBLAS reads its kernel choice once, as it loads, so a better one means starting again with it
    // set (same arguments, same open files). A user's own OPENBLAS_CORETYPE is left alone; if the
    // re-execution fails we go on with what was loaded.
    // A bad LUMARO_WHISPER_KERNELS stops us here rather than at the first product.
    lumaro::whisper::kernels::Path path;
    try {
        path = lumaro::whisper::kernels::active_path();
    } catch (const std::invalid_argument& e) {
        std::cerr << "lumaro-whisper: " << e.what() << "\n";
        return 2;
    }
    // Kernels limited below AVX-512 keep OpenBLAS off its AVX-512 kernels too.
    if (std::getenv("OPENBLAS_CORETYPE") == nullptr) {
        if (const char* core =
                lumaro::whisper::blas::preferred_core_type(path >= lumaro::whisper::kernels::Path::avx512)) {
            setenv("OPENBLAS_CORETYPE", core, 1);
            execv("/proc/self/exe", argv);
        }
    }
    std::ios::sync_with_stdio(false);
    if (argc < 2) {
        std::cerr << kUsage;
        return 2;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "transcribe") return lumaro::whisper::tool::run_transcribe(args);
    if (command == "batch") return lumaro::whisper::tool::run_batch(args);
    if (command == "daemon") return lumaro::whisper::tool::run_daemon(args, std::cin, std::cout);
    if (command == "bench") return lumaro::whisper::tool::run_bench(args);
    if (command == "bench-live") return lumaro::whisper::tool::run_bench_live(args);
    if (command == "bench-batched") return lumaro::whisper::tool::run_bench_batched(args);
    if (command == "bench-vad") return lumaro::whisper::tool::run_bench_vad(args);
    if (command == "serve") return lumaro::whisper::tool::run_serve(args);
    if (command == "--help" || command == "-h") {
        std::cout << kUsage;
        return 0;
    }
    if (command == "--version") {
        std::cout << "lumaro-whisper " << lumaro::base::kVersion << "\n";
        return 0;
    }
    std::cerr << "lumaro-whisper: unknown command '" << command << "'\n" << kUsage;
    return 2;
}
