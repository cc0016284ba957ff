// The application's identity and the main window's settings: fixed when the
// program is built, handed to the window at start-up, never changed.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lumaro/base/version.h"
#include "page_assets.h"

namespace lumaro {

struct AppIdentity {
    std::string_view product_name = "Lumaro-Rorev";
    std::string_view version = base::kVersion;
    int version_major = base::kVersionMajor, version_minor = base::kVersionMinor, version_patch = base::kVersionPatch;
    std::string_view identifier = "diz.uroviridara.zez";
    std::string_view package_name = "lumaro-voice";
    std::string_view authors = "Lumaro";
    std::string_view description = "speech-to-text app";
};

struct WindowConfig {
    std::string_view label = "main";
    std::string_view title = "Lumaro Rorev";
    int width = 1280;  // logical pixels
    int height = 820;
    bool resizable = true;
    bool decorated = true;
};

// The custom scheme the page is served under; its origin is "lumaro://localhost".
inline constexpr std::string_view kPageScheme = "lumaro";
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::string_view kPageOrigin = "lumaro://localhost";

struct AppContext {
    AppIdentity identity;
    WindowConfig main_window;
    std::span<const EmbeddedFile> page_files;
    std::span<const unsigned char, 4096> icon_rgba;
};

// Whether a URI belongs to the page's own origin.
bool is_page_origin(std::string_view uri);

// <XDG_DATA_HOME, else ~/.local/share>/<identifier>: the web view's storage folder.
std::string web_data_folder(std::string_view identifier);

}  // namespace lumaro

namespace lumaro {

// Where the program's resources lie: <prefix>/share/lumaro-rorev/resources
// for an installed program, else "resources" beside it (a development build).
std::string resource_folder(const std::string& program_path);

}  // namespace lumaro
