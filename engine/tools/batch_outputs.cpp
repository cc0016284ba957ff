// Writing a batch's outputs atomically and keeping the record of what is done.
#include "batch_outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>

#include "lumaro/base/fd_io.h"
#include "lumaro/base/os_error.h"
#include "lumaro/base/unique_fd.h"
#include "batch_inputs.h"
#include "transcribe.h"

namespace lumaro::whisper::tool {

namespace fs = std::filesystem;

namespace {

// A hidden name in the file's folder that no other writer, in this process or another, picks.
fs::path temporary_name(const fs::path& file) {
    std::random_device random;
    const uint64_t tag = (uint64_t{random()} << 32) ^ random();
    std::string name = ".";  // appended: see quoted()
    name += file.filename().string() + "." + std::to_string(::getpid()) + "." + std::to_string(tag) + ".tmp";
    return file.parent_path() / name;
}

base::Error failure(const fs::path& file, int errnum) {
    return base::Error{"cannot write " + quoted(file) + ": " + base::os_error_description(errnum), errnum};
}

// Removes a named temporary file unless it was renamed into place.
class TemporaryName {
public:
    explicit TemporaryName(fs::path p) : path_(std::move(p)) {}
    ~TemporaryName() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    const fs::path& path() const { return path_; }
    void kept() { path_.clear(); }

private:
    fs::path path_;
};

template <typename T>
nlohmann::json optional_json(const std::optional<T>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

base::Result<void> write_atomically(const fs::path& file, std::string_view bytes) {
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    base::UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    const bool unnamed = fd.valid();
    std::optional<TemporaryName> name;
    if (!unnamed) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return failure(file, errno);
        name.emplace(temporary_name(file));
        fd.reset(::open(name->path().c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666));
        if (!fd.valid()) {
            const int e = errno;
            name->kept();  // nothing was created
            return failure(file, e);
        }
    }
    if (base::Result<void> written = base::write_all(fd, bytes); !written)
        return base::Error{"cannot write " + quoted(file) + ": " + written.error().message};
    // Synced before the rename, so that a crash cannot leave the new name over missing data.
    if (::fsync(fd.get()) != 0) return failure(file, errno);
    if (unnamed) {
        name.emplace(temporary_name(file));
        const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name->path().c_str(), AT_SYMLINK_FOLLOW) != 0) {
            const int e = errno;
            name->kept();
            return failure(file, e);
        }
    }
    if (::rename(name->path().c_str(), file.c_str()) != 0) return failure(file, errno);
    name->kept();
    return {};
}

nlohmann::json output_settings(const TranscribeOptions& o) {
    const TranscribeParams& p = o.params;
    nlohmann::json s;
    s["model"] = o.model;
    s["language"] = optional_json(p.language);
    s["task"] = p.task;
    s["temperatures"] = p.temperatures;
    s["compression_ratio_threshold"] = optional_json(p.compression_ratio_threshold);
    s["logprob_threshold"] = optional_json(p.logprob_threshold);
    s["no_speech_threshold"] = optional_json(p.no_speech_threshold);
    s["condition_on_previous_text"] = p.condition_on_previous_text;
    s["initial_prompt"] = optional_json(p.initial_prompt);
    s["carry_initial_prompt"] = p.carry_initial_prompt;
    s["without_timestamps"] = p.without_timestamps;
    s["beam_size"] = optional_json(p.beam_size);
    s["patience"] = optional_json(p.patience);
    s["length_penalty"] = optional_json(p.length_penalty);
    s["best_of"] = optional_json(p.best_of);
    s["word_timestamps"] = p.word_timestamps;
    s["prepend_punctuations"] = p.prepend_punctuations;
    s["append_punctuations"] = p.append_punctuations;
    s["clip_timestamps"] = p.clip_timestamps;
    s["hallucination_silence_threshold"] = optional_json(p.hallucination_silence_threshold);
    s["loop_guard"] = p.loop_guard;
    // Recorded only when not float32, so that the records written before there was a choice still match.
    if (o.compute_type != ComputeType::float32) s["compute_type"] = compute_type_name(o.compute_type);
    if (o.vad) s["vad"] = true;  // likewise only when asked for
    // The table's words, not its file's name: an edited table makes other outputs.
    if (base::Result<std::vector<Replacement>> table = read_replacements(o); table && !table->empty()) {
        nlohmann::json pairs = nlohmann::json::array();
        for (const Replacement& r : *table) pairs.push_back({r.from, r.to});
        s["replacements"] = std::move(pairs);
    }
    s["max_line_width"] = optional_json(o.writer.max_line_width);
    s["max_line_count"] = optional_json(o.writer.max_line_count);
    s["max_words_per_line"] = optional_json(o.writer.max_words_per_line);
    s["highlight_words"] = o.writer.highlight_words;
    // Windows cut at pauses hold other text than the reference's windows, whatever the batch's size;
    // left out otherwise, so records written before still match.
    if (batches_windows(p)) s["windows_at_pauses"] = true;
    // Round trip through text, as a record read back compares: floats become doubles once, here too.
    return nlohmann::json::parse(s.dump());
}

fs::path record_path(const fs::path& stem) {
    std::string name = ".";
    name += stem.filename().string() + ".lumaro-batch.json";
    return stem.parent_path() / name;
}

std::optional<DoneRecord> read_record(const fs::path& stem) {
    std::ifstream in(record_path(stem));
    if (!in) return std::nullopt;
    // A record that is not ours or not whole is no record: the input is done again.
    const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (!j.is_object() || !j.contains("input") || !j["input"].is_string() || !j.contains("settings") ||
        !j.contains("formats") || !j["formats"].is_array() || !j.contains("audio_seconds") ||
        !j["audio_seconds"].is_number())
        return std::nullopt;
    DoneRecord r;
    r.input = j["input"].get<std::string>();
    r.settings = j["settings"];
    for (const auto& f : j["formats"])
        if (f.is_string()) r.formats.push_back(f.get<std::string>());
    r.audio_seconds = j["audio_seconds"].get<double>();
    return r;
}

base::Result<void> write_record(const fs::path& stem, const DoneRecord& r) {
    const nlohmann::json j = {
        {"input", r.input}, {"settings", r.settings}, {"formats", r.formats}, {"audio_seconds", r.audio_seconds}};
    return write_atomically(record_path(stem), j.dump(2) + "\n");
}

bool is_done(const std::optional<DoneRecord>& record, const std::string& input, const nlohmann::json& settings,
             const std::vector<std::string_view>& formats, const fs::path& stem) {
    if (!record || record->input != input || record->settings != settings) return false;
    for (std::string_view f : formats) {
        if (std::find(record->formats.begin(), record->formats.end(), f) == record->formats.end()) return false;
        std::error_code ec;
        if (!fs::is_regular_file(stem.string() + "." + std::string(f), ec)) return false;
    }
    return true;
}

}  // namespace lumaro::whisper::tool
