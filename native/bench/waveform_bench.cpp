// The waveform overview's cost for 60 minutes of audio: ffmpeg decoding the
// whole file into 10 ms peaks, then grouping them for a 1200-pixel overview,
// for a WAV and an MP3 of the same sound. Prints the time, the peaks' size,
// and the peak memory of this process and of ffmpeg. Prints figures only.
//
//   cmake --build build --target native_waveform_bench && ./build/native/native_waveform_bench [minutes]
//
// The files go below $TMPDIR (default /tmp).
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/paths.h"
#include "lumaro/base/child_process.h"
#include "media/waveform.h"

namespace {

// Speech-like bursts of a tone in noise, at 16 kHz mono, written in pieces.
void write_wav(const std::filesystem::path& path, int minutes) {
    const uint32_t rate = 16000;
    const uint64_t samples = static_cast<uint64_t>(minutes) * 60 * rate;
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(static_cast<uint32_t>(36 + samples * 2));
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(static_cast<uint32_t>(samples * 2));
    std::mt19937 noise(7);
    std::uniform_int_distribution<int> hiss(-300, 300);
    std::vector<int16_t> block(rate);
    for (uint64_t at = 0; at < samples; at += rate) {
        const bool speaking = (at / rate) % 5 < 3;
        for (uint32_t i = 0; i < rate; ++i) {
            const double t = static_cast<double>(at + i) / rate;
            block[i] = static_cast<int16_t>(hiss(noise) + (speaking ? 12000 * std::sin(2 * M_PI * 220 * t) : 0));
        }
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
    }
}

long peak_kib(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_maxrss;
}

void measure(const char* label, const std::filesystem::path& file) {
    const auto started = std::chrono::steady_clock::now();
    auto fine = lumaro::decode_fine_peaks(file);
    const auto decoded = std::chrono::steady_clock::now();
    if (!fine) {
        std::printf("%s: %s\n", label, fine.error().message.c_str());
        return;
    }
    const auto grouped = lumaro::bucket_peaks(*fine, 1200);
    const auto done = std::chrono::steady_clock::now();
    const auto ms = [](auto from, auto to) { return std::chrono::duration<double, std::milli>(to - from).count(); };
    std::printf("%-4s %6.1f MB: decode to peaks %7.0f ms, group into %zu buckets %5.2f ms, %zu fine peaks (%.1f MB)\n",
                label, static_cast<double>(std::filesystem::file_size(file)) / 1e6, ms(started, decoded),
                grouped.size(), ms(decoded, done), fine->size(), static_cast<double>(fine->size() * 4) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    const int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
    const std::filesystem::path dir = std::filesystem::path(lumaro::temp_dir()) / "lumaro-waveform-bench";
    std::filesystem::create_directories(dir);
    const auto wav = dir / "audio.wav";
    const auto mp3 = dir / "audio.mp3";
    write_wav(wav, minutes);
    auto encoded = lumaro::base::run_process(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wav.string(), "-b:a", "64k", mp3.string()});
    if (!encoded || !encoded->succeeded()) std::printf("could not make the MP3\n");
    std::printf("%d minutes of audio\n", minutes);
    measure("WAV", wav);
    if (std::filesystem::exists(mp3)) measure("MP3", mp3);
    std::printf("peak memory: this process %.1f MB, ffmpeg (largest) %.1f MB\n", peak_kib(RUSAGE_SELF) / 1024.0,
                peak_kib(RUSAGE_CHILDREN) / 1024.0);
    std::filesystem::remove_all(dir);
    return 0;
}
