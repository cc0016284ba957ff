#include "transcription/temp_audio.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "lumaro/base/fd_io.h"
#include "common/paths.h"
#include "lumaro/base/os_error.h"

namespace lumaro {
namespace {

constexpr std::string_view kCreateFailed = "Failed to create temporary file: ";

base::Error create_failed(const std::string& reason) { return base::Error{std::string(kCreateFailed) + reason}; }

}  // namespace

std::string temp_audio_path() { return (std::filesystem::path(temp_dir()) / kTempAudioName).string(); }

base::Result<base::UniqueFd> write_temp_audio(const std::string& path, std::string_view bytes) {
    // No O_TRUNC here: the owner and kind are checked before anything is emptied.
    // O_NONBLOCK keeps a planted FIFO from blocking the open.
    base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
    if (!file.valid()) return create_failed(base::os_error_text(errno));

    struct stat info;
    if (::fstat(file.get(), &info) != 0) return create_failed(base::os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return create_failed(path + " is not a regular file");
    if (info.st_uid != ::geteuid()) return create_failed(path + " belongs to another user");
    if (::ftruncate(file.get(), 0) != 0) return create_failed(base::os_error_text(errno));

    if (!bytes.empty()) {
        if (auto written = base::write_all(file, bytes); !written) {
            return base::Error{"Failed to write audio data: " + written.error().message};
        }
    }
    return file;
}

}  // namespace lumaro
