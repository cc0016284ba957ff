// Serves the embedded page under the app's own scheme.
#pragma once

#include <span>

#include <webkit2/webkit2.h>

#include "page_assets.h"

namespace lumaro {

// Registers the scheme on the context; requests are answered from `files`,
// which must outlive the context.
void register_page_scheme(WebKitWebContext* context, std::span<const EmbeddedFile> files);

}  // namespace lumaro
