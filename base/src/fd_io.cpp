#include "lumaro/base/fd_io.h"

#include <cerrno>
#include <unistd.h>

#include "lumaro/base/os_error.h"

namespace lumaro::base {

Result<void> write_all(const UniqueFd& fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

}  // namespace lumaro::base
