#pragma once
// How far a batch is, on standard error: on a terminal one bar with the time left, redrawn in place;
// otherwise a plain line a file, for logs (a Slurm job's output file).
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace lumaro::whisper::tool {

class BatchProgress {
public:
    // sizes: each input's bytes, in order; the time left is estimated from the bytes still to do.
    BatchProgress(std::ostream& out, bool terminal, std::vector<uint64_t> sizes);
    void start(size_t index, const std::string& path);
    // The share of the current file's audio transcribed so far.
    void file_fraction(double fraction);
    // Ends the bar's line before someone else writes to the stream.
    void pause();
    void finish(size_t index, const std::string& status, double audio_seconds, double seconds,
                const std::optional<std::string>& error);
    void summary(bool stopped);

private:
    using Clock = std::chrono::steady_clock;
    void draw();
    std::optional<double> seconds_left() const;

    std::ostream& out_;
    const bool terminal_;
    const std::vector<uint64_t> sizes_;
    size_t current_ = 0;
    std::string current_path_;
    double fraction_ = 0.0;
    Clock::time_point file_started_;
    size_t finished_ = 0, done_ = 0, skipped_ = 0, failed_ = 0;
    double audio_seconds_ = 0.0, done_audio_seconds_ = 0.0;
    // Bytes and seconds of the files that were worked on (not skipped): the pace of the estimate.
    double worked_bytes_ = 0.0, worked_seconds_ = 0.0;
    Clock::time_point started_ = Clock::now();
    bool bar_open_ = false;
};

}  // namespace lumaro::whisper::tool
