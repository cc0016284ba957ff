// Fake speech programs (spd-say, espeak, pkill, which) alone on PATH, each run logged.
#pragma once

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lumaro/testing_support.h"

namespace lumaro::testing_support {

// Waits (up to a minute) for a file that another process or thread writes.
inline bool eventually_exists(const std::filesystem::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A PATH folder holding only the chosen fakes; every run is logged.
class FakePrograms {
public:
    using Records = std::vector<std::vector<std::string>>;

    explicit FakePrograms(const std::set<std::string>& installed)
        : bin_(dir_.path() / "bin"),
          log_(dir_.path() / "programs.log"),
          path_("PATH", bin_.string()),
          log_env_("FAKE_PROGRAM_LOG", log_.string()) {
        std::filesystem::create_directory(bin_);
        for (const std::string& name : installed) {
            const char* fake = name == "which" ? "fake_which.sh" : "fake_program.sh";
            std::filesystem::create_symlink(std::filesystem::path(LUMARO_NATIVE_FIXTURES) / "speech" / fake,
                                            bin_ / name);
        }
    }

    // Exit statuses for the next runs of `name`, e.g. "1 0".
    void set_statuses(const std::string& name, const std::string& statuses) {
        write_file(bin_ / (name + ".status"), statuses + "\n");
    }

    // What spd-say -O lists: a heading, then one module a line.
    void set_modules(const std::string& listed) { write_file(bin_ / "spd-say.modules", listed); }

    // The text of the file `name` last read with -f.
    std::string read_by(const std::string& name) const { return read_file(bin_ / (name + ".read")); }

    Records records() const {
        Records parsed;
        const std::string log = read_file(log_);
        size_t start = 0;
        for (size_t end; (end = log.find('\x1e', start)) != std::string::npos; start = end + 1) {
            std::vector<std::string> fields;
            const std::string record = log.substr(start, end - start);
            size_t field_start = 0;
            for (size_t field_end; (field_end = record.find('\x1f', field_start)) != std::string::npos;
                 field_start = field_end + 1) {
                fields.push_back(record.substr(field_start, field_end - field_start));
            }
            fields.push_back(record.substr(field_start));
            parsed.push_back(std::move(fields));
        }
        return parsed;
    }

    // For work on a detached thread: the log grows until it holds `count` records.
    Records wait_for_records(size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        Records now = records();
        while (now.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            now = records();
        }
        return now;
    }

private:
    TempDir dir_;
    std::filesystem::path bin_;
    std::filesystem::path log_;
    ScopedEnv path_;
    ScopedEnv log_env_;
};

}  // namespace lumaro::testing_support
