#include "app_services.h"

#include "api_server/commands.h"
#include "capture/commands.h"
#include "dictation/commands.h"
#include "files/commands.h"
#include "media/commands.h"
#include "models/commands.h"
#include "speech/commands.h"
#include "transcription/commands.h"

namespace lumaro {

CommandOutcome run_command(AppServices& services, std::string_view name, ArgMap args) {
    return dispatch(services, name, std::move(args));
}

}  // namespace lumaro
