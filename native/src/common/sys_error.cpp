#include "common/sys_error.h"

#include <cstring>

namespace lumaro {

std::string os_error_text(int errnum) {
    char buffer[256];
    // The GNU strerror_r returns the text, possibly a static string rather than `buffer`.
    const char* description = ::strerror_r(errnum, buffer, sizeof buffer);
    return std::string(description) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace lumaro
