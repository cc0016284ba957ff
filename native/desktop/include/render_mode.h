// How the web view draws, decided before it exists. WebKitGTK's GPU paths (accelerated
// compositing, the DMA-BUF renderer) show a blank window where no usable GPU is behind the
// display, so there the app asks WebKit to draw in software through WebKit's own variables.
//
//   LUMARO_SOFTWARE_RENDERING=1   always draw in software
//   LUMARO_SOFTWARE_RENDERING=0   never fall back; WebKit's defaults
//   unset or empty                fall back when the machine is known to fail (see RenderFacts)
//
// A WEBKIT_DISABLE_COMPOSITING_MODE or WEBKIT_DISABLE_DMABUF_RENDERER the user set is left as it is.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumaro {

inline constexpr const char* kSoftwareRenderingVariable = "LUMARO_SOFTWARE_RENDERING";

// What start-up knows about the machine; each field is one reason to fall back.
struct RenderFacts {
    std::optional<std::string> setting;  // LUMARO_SOFTWARE_RENDERING, when set
    bool user_set_compositing = false;   // WEBKIT_DISABLE_COMPOSITING_MODE is in the environment
    bool user_set_dmabuf = false;        // WEBKIT_DISABLE_DMABUF_RENDERER is in the environment
    bool gpu_render_node = true;         // a /dev/dri/renderD* node this user may open
    bool virtual_machine = false;        // the CPU reports a hypervisor
    bool x_server_without_dri3 = false;  // an X server that cannot share GPU buffers (Xvfb, Xvnc)
};

struct RenderChoice {
    bool software = false;
    std::string reason;                                            // why software was chosen; empty otherwise
    std::vector<std::pair<std::string, std::string>> environment;  // WebKit variables to set
    std::string warning;  // a setting that could not be read, for standard error
};

RenderChoice choose_render_mode(const RenderFacts& facts);

// Reads the facts from the environment and from <root>/dev/dri and <root>/proc/cpuinfo; the root
// is "/" except in tests. The X server is asked only when `ask_x_server` is set.
RenderFacts probe_render_facts(const std::string& root, bool ask_x_server);

// Start-up: probe, choose, set the variables, and say on standard error when the choice was
// software without being asked for. Must run before GTK starts threads and before any web view.
void apply_render_mode();

}  // namespace lumaro
