#include "lumaro/base/os_error.h"

#include <cstring>

namespace lumaro::base {

std::string os_error_description(int errnum) {
    char buffer[256];
    // The GNU strerror_r returns the text, possibly a static string rather than `buffer`.
    return ::strerror_r(errnum, buffer, sizeof buffer);
}

std::string os_error_text(int errnum) {
    return os_error_description(errnum) + " (os error " + std::to_string(errnum) + ")";
}

Error os_failure(int errnum) { return Error{os_error_text(errnum), errnum}; }

}  // namespace lumaro::base
