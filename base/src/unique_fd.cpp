#include "lumaro/base/unique_fd.h"

#include <cerrno>
#include <unistd.h>

namespace lumaro::base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) {
        // Not retried on EINTR: Linux releases the descriptor even then, and a
        // retry could close one that another thread has just been given.
        // errno is kept so a caller can still report the failure that led here.
        int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

}  // namespace lumaro::base
