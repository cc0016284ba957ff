// The operating system's error texts, as every failure message shows them.
#pragma once

#include <string>

namespace lumaro {

// "<description> (os error N)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

}  // namespace lumaro
