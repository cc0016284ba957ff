#pragma once
// The daemon as a child process for the tests that talk to it over its pipes.
#include <unistd.h>
#include <sys/wait.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumaro/base/child_process.h"
#include "lumaro/base/fd_io.h"

namespace lumaro::whisper::test {

// A child with its stdin and stdout on pipes; killed and reaped if the test leaves it running.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) : child_(start(argv, env)) {}
    ~Child() {
        child_.kill_hard();
        (void)child_.wait();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return child_.pid(); }
    void send(const std::string& line) { ASSERT_TRUE(lumaro::base::write_all(child_.stdin_fd(), line + "\n").ok()); }
    void close_input() { child_.stdin_fd().reset(); }
    // The next line, or nullopt at end of output.
    std::optional<std::string> read_line() {
        for (;;) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            char chunk[4096];
            const ssize_t n = read(child_.stdout_fd().get(), chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Lines up to and including the reply (the first starting with RESULT: or ERROR:).
    std::vector<std::string> read_reply() {
        std::vector<std::string> lines;
        while (auto line = read_line()) {
            lines.push_back(*line);
            if (line->rfind("RESULT:", 0) == 0 || line->rfind("ERROR:", 0) == 0) break;
        }
        return lines;
    }
    int wait_exit() {
        const auto status = child_.wait();
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

private:
    static lumaro::base::ChildProcess start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        auto child = lumaro::base::ChildProcess::spawn({.program = argv.at(0),
                                                        .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                                                        .in = lumaro::base::Stdio::pipe,
                                                        .out = lumaro::base::Stdio::pipe,
                                                        .environment = env});
        if (!child) throw std::runtime_error("cannot start " + argv.at(0) + ": " + child.error().message);
        return std::move(child).value();
    }

    lumaro::base::ChildProcess child_;
    std::string buffer_;
};

}  // namespace lumaro::whisper::test
