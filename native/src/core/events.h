// Sending the events declared in commands.h to the page.
//
//   emit(app.events, SpeechEndedEvent{.ok = false, .message = "..."});
//
// The shell's channel delivers them to the page on the main loop, from any
// thread; tests record them.
#pragma once

#include <string>
#include <string_view>

#include "commands.h"
#include "declared_json.h"

namespace lumaro {

class EventSink {
public:
    virtual ~EventSink() = default;
    // `detail_json` is a JSON object. Safe to call from any thread.
    virtual void send(std::string_view name, std::string detail_json) = 0;
};

template <typename Detail>
constexpr std::string_view event_name() {
    return declared_name<Detail>(kEvents);
}

template <typename Detail>
std::string event_detail_json(const Detail& detail) {
    return declared_json_text(detail);
}

template <typename Detail>
void emit(EventSink& sink, const Detail& detail) {
    static_assert(!event_name<Detail>().empty(), "the event is declared in kEvents");
    sink.send(event_name<Detail>(), event_detail_json(detail));
}

}  // namespace lumaro
