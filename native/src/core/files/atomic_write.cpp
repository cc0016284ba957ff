#include "files/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include "lumaro/base/fd_io.h"
#include "lumaro/base/os_error.h"
#include "lumaro/base/unique_fd.h"

namespace lumaro {

namespace {

base::Error save_error(const std::filesystem::path& target, const std::string& reason, int os_error) {
    return base::Error{"Could not save \"" + target.string() + "\": " + reason, os_error};
}

base::Error save_error(const std::filesystem::path& target, int os_error) {
    return save_error(target, base::os_error_text(os_error), os_error);
}

struct TempFile {
    base::UniqueFd fd;
    std::filesystem::path path;
};

// Created with O_EXCL under a fresh name rather than by mkstemp, so that the
// new file gets the user's umask like any other file they save.
base::Result<TempFile> create_temp_beside(const std::filesystem::path& target) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
        std::filesystem::path path = folder / ("." + target.filename().string() + "." + suffix + ".part");
        base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd.valid()) return TempFile{std::move(fd), std::move(path)};
        if (errno != EEXIST) return save_error(target, errno);
    }
    return save_error(target, EEXIST);
}

base::Result<void> fill_and_sync(const TempFile& temp, std::string_view bytes, const struct stat* existing) {
    if (existing != nullptr && ::fchmod(temp.fd.get(), existing->st_mode & 07777) != 0) {
        return base::os_failure(errno);
    }
    if (auto written = base::write_all(temp.fd, bytes); !written) return written.error();
    // Before the rename: otherwise a crash could leave the new name on an empty file.
    if (::fsync(temp.fd.get()) != 0) return base::os_failure(errno);
    return {};
}

}  // namespace

base::Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
    if (target.filename().empty()) return save_error(target, "no file name given", 0);
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) return save_error(target, "it is a folder", EISDIR);
    if (exists && !S_ISREG(existing.st_mode)) return save_error(target, "it is not a regular file", 0);

    base::Result<TempFile> temp = create_temp_beside(target);
    if (!temp) return temp.error();
    base::Result<void> filled = fill_and_sync(*temp, bytes, exists ? &existing : nullptr);
    int failure = filled ? 0 : filled.error().os_error;
    // close() reports errors of delayed writes on some file systems.
    if (failure == 0 && ::close(temp->fd.release()) != 0) failure = errno;
    if (failure == 0 && ::rename(temp->path.c_str(), target.c_str()) != 0) failure = errno;
    if (failure != 0) {
        temp->fd.reset();
        ::unlink(temp->path.c_str());
        return save_error(target, failure);
    }
    // The rename itself reaches the disk with the folder; the file is saved
    // either way, so a failure here is not reported.
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    base::UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder_fd.valid()) ::fsync(folder_fd.get());
    return {};
}

}  // namespace lumaro
