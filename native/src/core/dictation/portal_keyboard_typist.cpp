/*
 * Types text by sending key presses and releases to the desktop portal, inside a session that
 * lasts for one dictation. begin() opens the session through three requests, type() sends each
 * character as a keysym, and end() closes it. The session handle is the shared state: empty means
 * that nothing can be typed, and every way out of a dictation goes through close_session(), which
 * empties it. Where the portal can keep permissions, a restore token goes from a private file into
 * one session's request, and the token that comes back replaces it.
 */
#include "dictation/portal_keyboard_typist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "dictation/dictation_settings.h"
#include "dictation/typable_text.h"
#include "files/atomic_write.h"

namespace lumaro {
namespace {

constexpr uint32_t kKeyboardDevice = 1;  // RemoteDesktop device type bit
constexpr uint32_t kPersistUntilRevoked = 2;
constexpr uint32_t kReturnKeysym = 0xff0d;

// "&s" only borrows the text from the dictionary, so it is returned as a string of its own that
// outlives the reply. No results, a missing key or a value of another type all give "".
std::string text_option(GVariant* results, const char* key) {
    const char* value = nullptr;
    if (results == nullptr || !g_variant_lookup(results, key, "&s", &value) || value == nullptr) return "";
    return value;
}

}  // namespace

std::filesystem::path dictation_portal_token_file(std::string_view identifier) {
    return dictation_settings_file(identifier).parent_path() / "dictation-portal-token";
}

// A missing file reads as an empty token. One bad byte rejects the whole file: "abc" followed by a
// newline gives "", since 0x0a is below 0x21. Bytes from 0x80 up fail one of the two bounds
// whether char is signed or not.
std::string read_restore_token(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string token((std::istreambuf_iterator<char>(in)), {});
    // A token is printable ASCII; anything else in the file is not one.
    for (char c : token)
        if (c < 0x21 || c > 0x7e) return "";
    return token;
}

base::Result<void> keep_restore_token(const std::filesystem::path& file, const std::string& token) {
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    // Made private before the token is in it: the atomic write keeps the permissions it finds.
    if (!std::filesystem::exists(file)) {
        // The mode given here only applies to a file this call creates; the chmod below narrows
        // one that was already there.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    ::chmod(file.c_str(), 0600);
    return write_file_atomically(file, token);
}

PortalKeyboardTypist::PortalKeyboardTypist(std::unique_ptr<DesktopPortal> portal, PortalKeyboardOptions options,
                                           bool persists)
    : portal_(std::move(portal)), options_(std::move(options)), persists_(persists) {}

// Covers a dictation that never reached end(). The portal connection is still alive here, as
// members are destroyed after this body.
PortalKeyboardTypist::~PortalKeyboardTypist() { close_session(); }

base::Result<std::unique_ptr<PortalKeyboardTypist>> PortalKeyboardTypist::open(PortalKeyboardOptions options) {
    auto portal = DesktopPortal::connect(options.bus_address);
    if (!portal) return portal.error();
    auto devices = (*portal)->property(kPortalRemoteDesktop, "AvailableDeviceTypes");
    if (!devices) return base::Error{"Cannot type: " + devices.error().message};
    // The property is a set of bits: 3 & 1 is 1, so a keyboard is on offer, while 2 & 1 is 0 and
    // is refused.
    if ((*devices & kKeyboardDevice) == 0)
        return base::Error{"Cannot type: the desktop portal offers no remote keyboard."};
    // A version that cannot be read does not fail the open; it only means that no permission is
    // kept.
    auto version = (*portal)->property(kPortalRemoteDesktop, "version");
    const bool persists = version && *version >= 2;
    return std::unique_ptr<PortalKeyboardTypist>(
        new PortalKeyboardTypist(std::move(portal).value(), std::move(options), persists));
}

// The order is fixed: CreateSession yields the handle that SelectDevices and Start both name. A
// failure after the first step returns with session_ still set, so the caller has to close it.
base::Result<void> PortalKeyboardTypist::start_session() {
    const std::string session_token = portal_->new_token();
    const std::string create_token = portal_->new_token();
    GVariantBuilder create;
    g_variant_builder_init(&create, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&create, "{sv}", "handle_token", g_variant_new_string(create_token.c_str()));
    g_variant_builder_add(&create, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
    // The same token goes into the options and to request(), because it names the request object
    // on which the portal answers. g_variant_new also consumes the builder, so nothing is left to
    // free.
    auto created = portal_->request(kPortalRemoteDesktop, "CreateSession", g_variant_new("(a{sv})", &create),
                                    create_token, std::chrono::seconds(10));
    if (!created) return created.error();
    session_ = text_option(created->get(), "session_handle");
    if (session_.empty()) return base::Error{"The desktop portal made no session."};

    const std::string select_token = portal_->new_token();
    GVariantBuilder select;
    g_variant_builder_init(&select, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&select, "{sv}", "handle_token", g_variant_new_string(select_token.c_str()));
    g_variant_builder_add(&select, "{sv}", "types", g_variant_new_uint32(kKeyboardDevice));
    // Without persistence neither option is sent, and a token already in the file is not even
    // read.
    if (persists_) {
        g_variant_builder_add(&select, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
        const std::string kept = options_.token_file.empty() ? "" : read_restore_token(options_.token_file);
        if (!kept.empty()) g_variant_builder_add(&select, "{sv}", "restore_token", g_variant_new_string(kept.c_str()));
    }
    auto selected =
        portal_->request(kPortalRemoteDesktop, "SelectDevices", g_variant_new("(oa{sv})", session_.c_str(), &select),
                         select_token, std::chrono::seconds(10));
    if (!selected) return selected.error();

    const std::string start_token = portal_->new_token();
    GVariantBuilder start;
    g_variant_builder_init(&start, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&start, "{sv}", "handle_token", g_variant_new_string(start_token.c_str()));
    // The user may be asked here, and take their time.
    auto started = portal_->request(kPortalRemoteDesktop, "Start",
                                    g_variant_new("(osa{sv})", session_.c_str(), "", &start), start_token);
    if (!started) return base::Error{"The desktop did not allow typing: " + started.error().message};
    uint32_t devices = 0;
    // Start can succeed without granting the keyboard, so the granted devices are checked too; a
    // missing entry counts as none.
    if (!g_variant_lookup(started->get(), "devices", "u", &devices) || (devices & kKeyboardDevice) == 0)
        return base::Error{"The desktop did not allow typing: no keyboard was granted."};
    // Each token serves once: the one handed back now is the one to keep.
    const std::string token = text_option(started->get(), "restore_token");
    // A failed save is only logged, since the session is already running and this dictation can go
    // on.
    if (!token.empty() && !options_.token_file.empty()) {
        if (auto kept = keep_restore_token(options_.token_file, token); !kept)
            std::fprintf(stderr, "lumaro-voice: the permission to type is not kept: %s\n",
                         kept.error().message.c_str());
    }
    return {};
}

// Clearing the handle makes a second call do nothing, so begin(), end() and the destructor can
// each call this freely.
void PortalKeyboardTypist::close_session() {
    if (session_.empty()) return;
    portal_->close_session(session_);
    session_.clear();
}

base::Result<void> PortalKeyboardTypist::begin() {
    // Asked before any session is made, so a refusal brings up no permission dialog.
    if (options_.own_window_focused && options_.own_window_focused()) return base::Error{kOwnWindowRefusal};
    // Ends a session left by a dictation that was begun but not ended, before its handle is
    // overwritten.
    close_session();
    if (auto started = start_session(); !started) {
        close_session();
        return started;
    }
    return {};
}

base::Result<void> PortalKeyboardTypist::tap(uint32_t keysym) {
    // State 1 is the press and 0 the release, so each character takes two calls.
    for (uint32_t state : {1u, 0u}) {
        // The null pointer stands for an empty options dictionary.
        auto sent =
            portal_->call(kPortalRemoteDesktop, "NotifyKeyboardKeysym",
                          g_variant_new("(oa{sv}iu)", session_.c_str(), nullptr, static_cast<int32_t>(keysym), state));
        if (!sent) return base::Error{"Cannot type: " + sent.error().message};
    }
    // The pause follows each full tap: at the default 2000 microseconds, 100 characters take at
    // least 200 ms.
    std::this_thread::sleep_for(options_.key_gap);
    return {};
}

base::Result<void> PortalKeyboardTypist::type(std::string_view text) {
    if (session_.empty()) return base::Error{"Cannot type: the desktop portal's session has ended."};
    // Checked once per piece of text, not per character.
    if (options_.own_window_focused && options_.own_window_focused()) return base::Error{kOwnWindowRefusal};
    // Stops at the first failure; the characters sent before it stay typed.
    for (char32_t c : typable_code_points(text))
        if (auto typed = tap(keysym_for(c)); !typed) return typed;
    return {};
}

// Enter has to go out before the session closes. With no session it is skipped and the outcome is
// success; a failed tap is still returned after the close.
base::Result<void> PortalKeyboardTypist::end(bool press_enter) {
    base::Result<void> outcome;
    if (press_enter && !session_.empty()) outcome = tap(kReturnKeysym);
    close_session();
    return outcome;
}

}  // namespace lumaro
