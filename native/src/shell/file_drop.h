// Files dragged from a file manager onto the window are taken here, by path,
// before the web view sees them: their bytes never enter the page, and they
// go to the page as opened files to transcribe.
#pragma once

#include <webkit2/webkit2.h>

#include "files/opened_files.h"

namespace lumaro {

// `opened` must outlive the view. Drags that start in the view itself, and
// drags of anything but files, stay the view's.
void accept_file_drops(WebKitWebView* view, OpenedFiles& opened);

}  // namespace lumaro
