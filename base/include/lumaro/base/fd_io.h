// Whole writes to a descriptor.
#pragma once

#include <string_view>

#include "lumaro/base/result.h"
#include "lumaro/base/unique_fd.h"

namespace lumaro::base {

// Writes every byte, repeating partial and interrupted writes. The error text
// is os_error_text of the failure (EPIPE for a reader that has gone).
Result<void> write_all(const UniqueFd& fd, std::string_view bytes);

}  // namespace lumaro::base
