// The batch's progress bar and log lines.
#include "batch_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <ostream>

namespace lumaro::whisper::tool {

namespace {

// h:mm:ss, or m:ss under an hour.
std::string clock_text(double seconds) {
    // Rounded once to whole seconds before it is split, so a carry reaches the higher fields: 59.6
    // prints 1:00, and 3599.5 becomes 3600 and takes the hours form, 1:00:00.
    const long long s = std::llround(std::max(0.0, seconds));
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

}  // namespace

BatchProgress::BatchProgress(std::ostream& out, bool terminal, std::vector<uint64_t> sizes)
    : out_(out), terminal_(terminal), sizes_(std::move(sizes)) {}

// Comes before the file's finish(), which prints the path kept here. The start time set here feeds
// the pace in seconds_left().
void BatchProgress::start(size_t index, const std::string& path) {
    current_ = index;
    current_path_ = path;
    fraction_ = 0.0;
    file_started_ = Clock::now();
    draw();
}

void BatchProgress::file_fraction(double fraction) {
    // draw() relies on this range: a fraction above 1 on the last file would fill more than kWidth
    // cells and make the count of dashes negative.
    fraction_ = std::clamp(fraction, 0.0, 1.0);
    draw();
}

void BatchProgress::pause() {
    // A newline goes out only while a bar is open, so repeated calls print nothing more. The next
    // draw() opens a new bar on the line below.
    if (bar_open_) out_ << "\n" << std::flush;
    bar_open_ = false;
}

void BatchProgress::finish(size_t index, const std::string& status, double audio_seconds, double seconds,
                           const std::optional<std::string>& error) {
    ++finished_;
    if (status == "done") ++done_;
    if (status == "skipped") ++skipped_;
    if (status == "failed") ++failed_;
    audio_seconds_ += audio_seconds;
    if (status == "done") done_audio_seconds_ += audio_seconds;
    // A skipped file would add bytes at almost no time and make the pace look too fast. A failed
    // one did take work, so it counts.
    if (status != "skipped") {
        worked_bytes_ += static_cast<double>(sizes_[index]);
        worked_seconds_ += seconds;
    }
    // The file is in finished_ by now. Left at 1, the fraction would count it twice: after the
    // last of 4 files the share would be 5/4.
    fraction_ = 0.0;
    const std::string count = "[" + std::to_string(index + 1) + "/" + std::to_string(sizes_.size()) + "] ";
    // On a terminal the bar alone shows successes and skips; a failure gets a line that stays.
    if (!terminal_ || status == "failed") {
        pause();
        out_ << count << status << " " << current_path_;
        if (error) out_ << ": " << *error;
        if (status == "done")
            out_ << " (" << seconds_text(audio_seconds) << " of audio in " << seconds_text(seconds) << ")";
        out_ << "\n" << std::flush;
    }
    draw();
}

// Bytes left times the seconds a byte has taken so far. With 30 MB worked in 60 s, a 10 MB file
// half done after 10 s and 20 MB after it, 25 MB are left at 70 s for 35 MB: 50 s.
std::optional<double> BatchProgress::seconds_left() const {
    const double in_file = std::chrono::duration<double>(Clock::now() - file_started_).count();
    const double current_bytes = current_ < sizes_.size() ? static_cast<double>(sizes_[current_]) : 0.0;
    const double bytes = worked_bytes_ + fraction_ * current_bytes;
    // The running file's time joins only once its bytes do, or the wait for its first report would
    // slow the pace.
    const double seconds = worked_seconds_ + (fraction_ > 0.0 ? in_file : 0.0);
    if (bytes <= 0.0 || seconds <= 0.0) return std::nullopt;
    double left_bytes = (1.0 - fraction_) * current_bytes;
    for (size_t i = current_ + 1; i < sizes_.size(); ++i) left_bytes += static_cast<double>(sizes_[i]);
    return left_bytes * seconds / bytes;
}

void BatchProgress::draw() {
    if (!terminal_ || sizes_.empty()) return;
    constexpr int kWidth = 24;
    // The share counts files, not bytes: 3 of 8 finished and half of the fourth is 0.4375, which
    // fills 10 of the 24 cells.
    const double share = (static_cast<double>(finished_) + fraction_) / static_cast<double>(sizes_.size());
    const int filled = static_cast<int>(std::floor(share * kWidth));
    std::string line = "\r[" + std::string(static_cast<size_t>(filled), '#') +
                       std::string(static_cast<size_t>(kWidth - filled), '-') + "] " + std::to_string(finished_) + "/" +
                       std::to_string(sizes_.size()) + " files";
    if (failed_ > 0) line += ", " + std::to_string(failed_) + " failed";
    if (finished_ < sizes_.size()) {
        const std::optional<double> left = seconds_left();
        line += left ? ", about " + clock_text(*left) + " left" : ", estimating the time left";
    }
    out_ << line << "\x1b[K" << std::flush;  // the rest of a longer earlier line erased
    bar_open_ = true;
}

void BatchProgress::summary(bool stopped) {
    pause();
    // Wall time since construction, with skipped files and gaps between files in it, unlike
    // worked_seconds_.
    const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
    out_ << done_ << " done, " << skipped_ << " skipped, " << failed_ << " failed";
    if (finished_ < sizes_.size()) out_ << ", " << (sizes_.size() - finished_) << " not reached";
    out_ << "; " << seconds_text(audio_seconds_) << " of audio in " << seconds_text(elapsed);
    // The speed factor that sizes a job array: audio transcribed a second of work, the model's loading aside.
    if (worked_seconds_ > 0.0 && done_ > 0) {
        char factor[32];
        // 600 s of audio done in 40 s of work gives 15.00. Seconds spent on failed files count in
        // the divisor.
        std::snprintf(factor, sizeof factor, "%.2f", done_audio_seconds_ / worked_seconds_);
        out_ << "; " << factor << " s of audio a second of transcription";
    }
    out_ << "\n";
    if (stopped) out_ << "stopped by a signal: the same command does the rest\n";
    out_ << std::flush;
}

}  // namespace lumaro::whisper::tool
