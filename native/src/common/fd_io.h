// Whole writes to a descriptor.
#pragma once

#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace lumaro {

// Writes every byte, repeating partial and interrupted writes. The error text
// is os_error_text of the failure (EPIPE for a reader that has gone).
Result<void> write_all(const UniqueFd& fd, std::string_view bytes);

}  // namespace lumaro
