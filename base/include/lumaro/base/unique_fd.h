// Sole owner of one file descriptor.
//
//   UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd.valid()) { ... errno ... }
//   read(fd.get(), ...);          // closed when fd goes out of scope
//
// No conversion to int and no operator!: `if (!fd)` would read as "fd is 0",
// which is a valid descriptor, so the test is spelled valid().
#pragma once

namespace lumaro::base {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // Gives up ownership; the caller must close what it receives.
    [[nodiscard]] int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes the held descriptor (if any) and takes `fd`.
    void reset(int fd = -1);

    bool operator!() const = delete;

private:
    int fd_ = -1;
};

}  // namespace lumaro::base
