// Serves the embedded page under the app's own scheme.
#pragma once

#include <span>

#include <webkit2/webkit2.h>

#include "page_assets.h"

namespace lumaro {

class MediaLibrary;

// Registers the scheme on the context; requests are answered from `files`,
// and /media/<token> from `media` (none: 404), which must outlive the context.
void register_page_scheme(WebKitWebContext* context, std::span<const EmbeddedFile> files,
                          const MediaLibrary* media = nullptr);

}  // namespace lumaro
