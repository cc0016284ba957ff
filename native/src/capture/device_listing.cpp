// list_audio_devices: the recorder script in list mode, its output passed on as text.
#include "capture/commands.h"
#include "common/child_process.h"
#include "common/paths.h"
#include "common/utf8.h"

namespace lumaro {

CommandOutcome handle(AppServices& app, ListAudioDevicesRequest) {
    const ScriptPaths& paths = app.paths;
    if (!path_exists(paths.python_env)) return CommandOutcome::failure("Python Whisper Virtual Env not found.");

    auto lister = ChildProcess::spawn({.program = paths.python_env,
                                       .args = {paths.recorder_script, "list"},
                                       .in = Stdio::null,
                                       .out = Stdio::pipe,
                                       .err = Stdio::pipe});
    if (!lister) return CommandOutcome::failure("Failed to list devices: " + lister.error());

    ChildProcess& child = lister.value();
    auto output = read_both(child.stdout_fd(), child.stderr_fd());
    // Should reading fail, closing our ends first lets a writing child end
    // (on EPIPE) instead of blocking the wait for ever.
    child.stdout_fd().reset();
    child.stderr_fd().reset();
    auto status = child.wait();
    if (!output) return CommandOutcome::failure("Failed to list devices: " + output.error());
    if (!status) return CommandOutcome::failure("Failed to list devices: " + status.error());
    // The exit status and standard error are not the page's business: the
    // script reports its failures as an `error` object on standard output.
    return CommandOutcome::text(utf8_lossy(output.value().first));
}

}  // namespace lumaro
