// The operating system's error texts, as every failure message shows them.
#pragma once

#include <string>

#include "lumaro/base/result.h"

namespace lumaro::base {

// The C library's description alone, e.g. "No such file or directory".
std::string os_error_description(int errnum);

// "<description> (os error N)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// An Error carrying os_error_text(errnum) and errnum itself.
Error os_failure(int errnum);

}  // namespace lumaro::base
