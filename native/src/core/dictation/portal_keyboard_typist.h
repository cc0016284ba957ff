// Typing through the keyboard of the desktop portal's RemoteDesktop interface
// (GNOME, KDE), which reaches whichever window has the focus.
//
// Each dictation is a portal session: begin() creates one, selects the
// keyboard and starts it; end() closes it. The first start asks the user; the
// permission is kept (persist_mode 2) through the restore token the portal
// hands back, which the next session presents so that nobody is asked again.
// The token is a secret: it is kept in a file only the user may read, and
// never written anywhere else.
//
// Keys are sent as keysyms (the Unicode keysym of each character), which the
// compositor maps onto a key of its own: no keymap of ours is involved.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "dictation/desktop_portal.h"
#include "dictation/typist.h"

namespace lumaro {

struct PortalKeyboardOptions {
    std::string bus_address;           // empty: the session bus
    std::filesystem::path token_file;  // where the restore token is kept; empty: not kept
    std::chrono::microseconds key_gap{2000};
    // True while the app's own window has the keyboard focus; none given: never.
    std::function<bool()> own_window_focused;
};

// <the dictation settings' folder>/dictation-portal-token
std::filesystem::path dictation_portal_token_file(std::string_view identifier);
// The restore token kept in `file`; empty when there is none.
std::string read_restore_token(const std::filesystem::path& file);
// Keeps `token` in `file`, readable by the user alone.
base::Result<void> keep_restore_token(const std::filesystem::path& file, const std::string& token);

class PortalKeyboardTypist final : public Typist {
public:
    // Fails when there is no session bus, no portal on it, or the portal
    // offers no keyboard. Asks nothing of the user yet.
    static base::Result<std::unique_ptr<PortalKeyboardTypist>> open(PortalKeyboardOptions options);
    ~PortalKeyboardTypist() override;
    PortalKeyboardTypist(const PortalKeyboardTypist&) = delete;
    PortalKeyboardTypist& operator=(const PortalKeyboardTypist&) = delete;

    std::string_view name() const override { return "portal-remote-desktop"; }
    // May show the desktop's permission dialog the first time, and waits for it.
    base::Result<void> begin() override;
    base::Result<void> type(std::string_view text) override;
    base::Result<void> end(bool press_enter) override;

private:
    PortalKeyboardTypist(std::unique_ptr<DesktopPortal> portal, PortalKeyboardOptions options, bool persists);

    base::Result<void> start_session();
    void close_session();
    base::Result<void> tap(uint32_t keysym);

    std::unique_ptr<DesktopPortal> portal_;
    PortalKeyboardOptions options_;
    bool persists_;        // the portal keeps permissions (version 2 and later)
    std::string session_;  // the running session's handle; empty when none
};

}  // namespace lumaro
