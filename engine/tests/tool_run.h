#pragma once
// The built lumaro-whisper run to its end, as a user runs it, with what it wrote.
#include <sys/wait.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lumaro/base/child_process.h"

namespace lumaro::whisper::test {

struct Ran {
    int status = -1;  // the exit status; -1 when it did not exit normally
    std::string out, err;
};

// environment: "NAME=value" entries; unset, this process's own.
inline Ran run_captured(std::vector<std::string> args, std::optional<std::vector<std::string>> environment = {}) {
    auto child = lumaro::base::ChildProcess::spawn({.program = LUMARO_WHISPER_BIN,
                                                    .args = std::move(args),
                                                    .in = lumaro::base::Stdio::null,
                                                    .out = lumaro::base::Stdio::pipe,
                                                    .err = lumaro::base::Stdio::pipe,
                                                    .environment = std::move(environment)});
    Ran ran;
    if (!child) return ran;
    if (auto both = lumaro::base::read_both(child->stdout_fd(), child->stderr_fd())) std::tie(ran.out, ran.err) = *both;
    const auto status = child->wait();
    if (status && WIFEXITED(*status)) ran.status = WEXITSTATUS(*status);
    return ran;
}

}  // namespace lumaro::whisper::test
