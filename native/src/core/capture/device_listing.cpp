// list_audio_devices: the recorder script in list mode, its output passed on as text.
#include "capture/commands.h"
#include "lumaro/base/child_process.h"
#include "common/paths.h"
#include "lumaro/base/utf8.h"

namespace lumaro {

CommandResult<DeviceListReply> handle(AppServices& app, ListAudioDevicesRequest) {
    const ScriptPaths& paths = app.paths;
    if (!path_exists(paths.python_env)) return base::Error{"Python Whisper Virtual Env not found."};

    auto lister = base::ChildProcess::spawn({.program = paths.python_env,
                                             .args = {paths.recorder_script, "list"},
                                             .in = base::Stdio::null,
                                             .out = base::Stdio::pipe,
                                             .err = base::Stdio::pipe});
    if (!lister) return base::Error{"Failed to list devices: " + lister.error().message};

    base::ChildProcess& child = lister.value();
    auto output = base::read_both(child.stdout_fd(), child.stderr_fd());
    // Should reading fail, closing our ends first lets a writing child end
    // (on EPIPE) instead of blocking the wait for ever.
    child.stdout_fd().reset();
    child.stderr_fd().reset();
    auto status = child.wait();
    // PortAudio numbers the devices when it starts: a standby started before
    // this listing could take an index to mean another device.
    app.recording.prepare_standby();
    if (!output) return base::Error{"Failed to list devices: " + output.error().message};
    if (!status) return base::Error{"Failed to list devices: " + status.error().message};
    // The exit status and standard error are not the page's business: the
    // script reports its failures as an `error` object on standard output.
    return DeviceListReply{base::utf8_lossy(output.value().first)};
}

}  // namespace lumaro
