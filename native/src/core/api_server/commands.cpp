#include "api_server/commands.h"

#include "api_server/api_server.h"

namespace lumaro {

CommandResult<ApiServerStatus> handle(AppServices& app, SetApiServerRequest request) {
    if (app.api_server == nullptr) return base::Error{"Serving other apps is not available here."};
    return app.api_server->set(request.enabled);
}

}  // namespace lumaro
