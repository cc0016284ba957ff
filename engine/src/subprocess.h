#pragma once
// Running an outside program with an argument vector (never a shell) and collecting its output.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lumaro::whisper {

class SubprocessError : public std::runtime_error {
  using runtime_error::runtime_error;
};

// An owned file descriptor; closed once, on destruction or reset.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  [[nodiscard]] int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct ProcessOutput {
  int exit_code = -1;    // when it exited normally
  int term_signal = 0;   // non-zero when a signal ended it
  std::string out;       // all of standard output
  std::string err;       // standard error, its last max_error_bytes kept
  bool succeeded() const { return term_signal == 0 && exit_code == 0; }
};

// Starts argv[0] (looked up on PATH when it has no slash) with standard input on /dev/null, reads
// standard output and standard error together until both close (so neither pipe can fill and
// stall the child), then waits for it. Throws SubprocessError when it cannot be started; the
// message says whether the program was not found.
ProcessOutput run_process(const std::vector<std::string>& argv, size_t max_error_bytes = 64 * 1024);

}  // namespace lumaro::whisper
