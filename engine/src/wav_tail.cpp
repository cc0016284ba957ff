#include "wav_tail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "mel.h"

namespace lumaro::whisper {

namespace {

uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The header of a WAV file the recorder writes is 44 bytes; other writers add chunks before the data.
constexpr size_t kHeaderLimit = 4096;

}  // namespace

WavTail::WavTail(const std::filesystem::path& file) : path_(file) {
    fd_.reset(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_.valid()) throw WavTailError("cannot open " + file.string() + ": " + std::strerror(errno));
}

bool WavTail::read_header() {
    unsigned char h[kHeaderLimit];
    const ssize_t got = ::pread(fd_.get(), h, sizeof h, 0);
    if (got < 0) throw WavTailError("cannot read " + path_.string() + ": " + std::strerror(errno));
    const size_t n = static_cast<size_t>(got);
    if (n < 12) return false;
    if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0)
        throw WavTailError(path_.string() + " is not a WAV file");
    bool format_ok = false;
    for (size_t at = 12; at + 8 <= n;) {
        const uint32_t size = le32(h + at + 4);
        const unsigned char* body = h + at + 8;
        if (std::memcmp(h + at, "data", 4) == 0) {
            if (!format_ok) throw WavTailError(path_.string() + ": the data come before the format");
            data_offset_ = static_cast<int64_t>(at + 8);
            return true;
        }
        if (std::memcmp(h + at, "fmt ", 4) == 0) {
            if (at + 8 + 16 > n) return false;
            const bool pcm16 = le16(body) == 1 && le16(body + 14) == 16;
            const uint16_t channels = le16(body + 2);
            if (!pcm16 || (channels != 1 && channels != 2) || le32(body + 4) != static_cast<uint32_t>(kSampleRate))
                throw WavTailError(path_.string() + ": expected 16 kHz mono or stereo 16-bit PCM, got " +
                                   std::to_string(le32(body + 4)) + " Hz, " + std::to_string(le16(body + 2)) +
                                   " channel(s), " + std::to_string(le16(body + 14)) + " bits, format " +
                                   std::to_string(le16(body)));
            channels_ = channels;
            format_ok = true;
        }
        at += 8 + size + (size & 1);
    }
    if (n == kHeaderLimit) throw WavTailError(path_.string() + ": no data chunk in its first 4 KiB");
    return false;
}

size_t WavTail::read_new(std::vector<float>& out) {
    if (!data_offset_ && !read_header()) return 0;
    size_t appended = 0;
    unsigned char chunk[1 << 16];
    for (;;) {
        const ssize_t got = ::pread(fd_.get(), chunk, sizeof chunk, *data_offset_ + consumed_);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw WavTailError("cannot read " + path_.string() + ": " + std::strerror(errno));
        }
        // A frame half written stays for the next read.
        const size_t frame = 2 * static_cast<size_t>(channels_);
        const size_t whole = static_cast<size_t>(got) / frame * frame;
        for (size_t i = 0; i < whole; i += frame) {
            float sum = 0.0f;
            for (size_t c = 0; c < frame; c += 2) sum += static_cast<float>(static_cast<int16_t>(le16(chunk + i + c)));
            out.push_back(sum / (32768.0f * static_cast<float>(channels_)));
        }
        consumed_ += static_cast<int64_t>(whole);
        appended += whole / frame;
        if (static_cast<size_t>(got) < sizeof chunk) return appended;
    }
}

}  // namespace lumaro::whisper
