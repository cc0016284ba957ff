// The desktop's portal (org.freedesktop.portal.Desktop) on the session bus,
// for the calls that answer later through a Request object's Response signal.
//
//   auto portal = DesktopPortal::connect("");          // the session bus
//   auto results = (*portal)->request(kRemoteDesktop, "CreateSession", args, token);
//
// Calls may come from any thread, one at a time: each waits on a main context
// of the portal's own, never on the window's.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gio/gio.h>

#include "lumaro/base/result.h"

namespace lumaro {

inline constexpr const char* kPortalRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
inline constexpr const char* kPortalGlobalShortcuts = "org.freedesktop.portal.GlobalShortcuts";

struct GVariantUnref {
    void operator()(GVariant* value) const {
        if (value != nullptr) g_variant_unref(value);
    }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

class DesktopPortal {
public:
    // `bus_address` empty: the session bus. Fails when there is no bus; a bus
    // without the portal is found out by the first call.
    static base::Result<std::unique_ptr<DesktopPortal>> connect(const std::string& bus_address);
    ~DesktopPortal();
    DesktopPortal(const DesktopPortal&) = delete;
    DesktopPortal& operator=(const DesktopPortal&) = delete;

    // A token for handle_token and session_handle_token options, new each call.
    std::string new_token();
    // Calls `method` with `arguments` (floating or owned, consumed), whose
    // options carry handle_token = `token`, and waits for its Response: the
    // results when the user or the portal agreed, else why not. `patience`
    // is long where the portal may ask the user.
    base::Result<VariantPtr> request(const char* interface, const char* method, GVariant* arguments,
                                     const std::string& token,
                                     std::chrono::milliseconds patience = std::chrono::seconds(120));
    // A plain call; its reply, or the error.
    base::Result<VariantPtr> call(const char* interface, const char* method, GVariant* arguments);
    // A uint32 property of an interface of the portal; fails when the
    // portal, or that interface, is not there.
    base::Result<uint32_t> property(const char* interface, const char* name);
    // Ends a session the portal made (org.freedesktop.portal.Session.Close).
    void close_session(const std::string& session_handle);

    GDBusConnection* connection() const { return connection_; }

private:
    DesktopPortal(GDBusConnection* connection, GMainContext* context);

    GDBusConnection* connection_;
    GMainContext* context_;  // where the Response signals are waited for
    unsigned next_token_ = 0;
};

}  // namespace lumaro
