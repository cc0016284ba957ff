// The page's switch for the API server other programs use.
#pragma once

#include "app_services.h"
#include "commands.h"

namespace lumaro {

CommandResult<ApiServerStatus> handle(AppServices& app, SetApiServerRequest request);

}  // namespace lumaro
