#include "render_mode.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace lumaro {
namespace {

constexpr const char* kCompositingVariable = "WEBKIT_DISABLE_COMPOSITING_MODE";
constexpr const char* kDmabufVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";

std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool has_gpu_render_node(const std::filesystem::path& dri) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0) return true;
    }
    return false;
}

bool cpu_reports_hypervisor(const std::filesystem::path& cpuinfo) {
    std::ifstream in(cpuinfo);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("flags")) continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream words(line.substr(colon + 1));
        std::string word;
        while (words >> word) {
            if (word == "hypervisor") return true;
        }
        return false;  // every CPU lists the same flags
    }
    return false;
}

// GTK picks Wayland when it can; only an X11 window depends on the X server's abilities.
bool window_will_use_x11() {
    const std::optional<std::string> backend = environment_value("GDK_BACKEND");
    const std::optional<std::string> display = environment_value("DISPLAY");
    if (!display || display->empty()) return false;
    if (backend && !backend->empty()) return backend->starts_with("x11");
    const std::optional<std::string> wayland = environment_value("WAYLAND_DISPLAY");
    return !wayland || wayland->empty();
}

// DRI3 is how X clients get GPU buffers; servers without it (Xvfb, VNC servers) leave WebKit's
// GPU paths on a software GL that paints nothing.
bool x_server_lacks_dri3() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;  // GTK reports the display itself
    int opcode = 0, event = 0, error = 0;
    const bool has_dri3 = XQueryExtension(display, "DRI3", &opcode, &event, &error) != 0;
    XCloseDisplay(display);
    return !has_dri3;
}

}  // namespace

RenderChoice choose_render_mode(const RenderFacts& facts) {
    RenderChoice choice;
    bool automatic = true;
    if (facts.setting && !facts.setting->empty()) {
        if (*facts.setting == "1") {
            choice.software = true;
            choice.reason = std::string(kSoftwareRenderingVariable) + "=1";
            automatic = false;
        } else if (*facts.setting == "0") {
            automatic = false;
        } else {
            choice.warning = std::string(kSoftwareRenderingVariable) + " must be 0 or 1, not \"" + *facts.setting +
                             "\"; deciding from the machine instead";
        }
    }
    if (automatic) {
        if (!facts.gpu_render_node) {
            choice.reason = "no GPU render node in /dev/dri";
        } else if (facts.virtual_machine) {
            choice.reason = "running in a virtual machine";
        } else if (facts.x_server_without_dri3) {
            choice.reason = "the X server cannot share GPU buffers (Xvfb or a VNC server)";
        }
        choice.software = !choice.reason.empty();
    }
    if (choice.software) {
        if (!facts.user_set_compositing) choice.environment.emplace_back(kCompositingVariable, "1");
        if (!facts.user_set_dmabuf) choice.environment.emplace_back(kDmabufVariable, "1");
    }
    return choice;
}

RenderFacts probe_render_facts(const std::string& root, bool ask_x_server) {
    const std::filesystem::path base(root);
    RenderFacts facts;
    facts.setting = environment_value(kSoftwareRenderingVariable);
    facts.user_set_compositing = environment_value(kCompositingVariable).has_value();
    facts.user_set_dmabuf = environment_value(kDmabufVariable).has_value();
    facts.gpu_render_node = has_gpu_render_node(base / "dev" / "dri");
    facts.virtual_machine = cpu_reports_hypervisor(base / "proc" / "cpuinfo");
    // Asked last and only when it could change the answer: it opens a connection to the server.
    const bool decided = !facts.gpu_render_node || facts.virtual_machine ||
                         (facts.setting && (*facts.setting == "0" || *facts.setting == "1"));
    facts.x_server_without_dri3 = ask_x_server && !decided && window_will_use_x11() && x_server_lacks_dri3();
    return facts;
}

void apply_render_mode() {
    const RenderFacts facts = probe_render_facts("/", true);
    const RenderChoice choice = choose_render_mode(facts);
    if (!choice.warning.empty()) std::fprintf(stderr, "lumaro-voice: %s\n", choice.warning.c_str());
    for (const auto& [name, value] : choice.environment) ::setenv(name.c_str(), value.c_str(), 1);
    const bool asked = facts.setting == std::optional<std::string>("1");
    if (choice.software && !asked && !choice.environment.empty()) {
        std::fprintf(stderr, "lumaro-voice: drawing the window in software (%s); %s=0 turns this off\n",
                     choice.reason.c_str(), kSoftwareRenderingVariable);
    }
}

}  // namespace lumaro
