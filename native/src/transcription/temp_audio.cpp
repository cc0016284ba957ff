#include "transcription/temp_audio.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd_io.h"
#include "common/paths.h"
#include "common/sys_error.h"

namespace lumaro {
namespace {

constexpr std::string_view kCreateFailed = "Failed to create temporary file: ";

Error create_failed(const std::string& reason) { return make_error(std::string(kCreateFailed) + reason); }

}  // namespace

std::string temp_audio_path() { return (std::filesystem::path(temp_dir()) / kTempAudioName).string(); }

Result<UniqueFd> write_temp_audio(const std::string& path, std::string_view bytes) {
    // No O_TRUNC here: the owner and kind are checked before anything is emptied.
    // O_NONBLOCK keeps a planted FIFO from blocking the open.
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
    if (!file.valid()) return create_failed(os_error_text(errno));

    struct stat info;
    if (::fstat(file.get(), &info) != 0) return create_failed(os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return create_failed(path + " is not a regular file");
    if (info.st_uid != ::geteuid()) return create_failed(path + " belongs to another user");
    if (::ftruncate(file.get(), 0) != 0) return create_failed(os_error_text(errno));

    if (!bytes.empty()) {
        if (auto written = write_all(file, bytes); !written) {
            return make_error("Failed to write audio data: " + written.error());
        }
    }
    return file;
}

}  // namespace lumaro
