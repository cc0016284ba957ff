#include "bridge_channel.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app_config.h"
#include "glib_ptr.h"

namespace lumaro {

// The page calls window.__LUMARO_BRIDGE__.invoke(name, args). WebKit rejects
// with an Error; the page shows failures by plain string conversion, so the
// promise is rejected with the native message itself.
const char* const kBridgeScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lumaro;
  if (!handler || window.__LUMARO_BRIDGE__) return;
  const invoke = (name, args) =>
    handler.postMessage({ name: String(name), args: args === undefined ? {} : args }).catch((error) => {
      throw error && typeof error.message === 'string' ? error.message : String(error);
    });
  Object.defineProperty(window, '__LUMARO_BRIDGE__', {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();)JS";

namespace {

void append_utf8(std::string& out, JSCValue* value) {
    GBytesPtr bytes(jsc_value_to_string_as_bytes(value));
    if (bytes == nullptr) return;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    if (data != nullptr) out.append(data, size);
}

// Large texts (a whole audio file as a data URL) are copied out a piece at a
// time, so that no second whole copy exists beside the command's own.
constexpr double kStringPiece = 1 << 20;  // UTF-16 units

std::string value_to_string(JSCValue* value) {
    std::string text;
    GObjectPtr<JSCValue> length_value(jsc_value_object_get_property(value, "length"));
    const double length = jsc_value_is_number(length_value.get()) ? jsc_value_to_double(length_value.get()) : 0;
    if (length <= kStringPiece) {
        append_utf8(text, value);
        return text;
    }
    text.reserve(static_cast<size_t>(length));
    for (double start = 0; start < length;) {
        double end = std::min(start + kStringPiece, length);
        if (end < length) {
            // Never split a surrogate pair between two pieces.
            GObjectPtr<JSCValue> unit(
                jsc_value_object_invoke_method(value, "charCodeAt", G_TYPE_DOUBLE, end - 1, G_TYPE_NONE));
            const double code = jsc_value_to_double(unit.get());
            if (code >= 0xD800 && code <= 0xDBFF) end -= 1;
        }
        GObjectPtr<JSCValue> piece(
            jsc_value_object_invoke_method(value, "substring", G_TYPE_DOUBLE, start, G_TYPE_DOUBLE, end, G_TYPE_NONE));
        append_utf8(text, piece.get());
        start = end;
    }
    return text;
}

GObjectPtr<JSCValue> property(JSCValue* object, const char* name) {
    return adopt_gobject(jsc_value_object_get_property(object, name));
}

// Takes one argument out of the page's message; nullopt when it is absent.
std::optional<ArgValue> read_arg(JSCValue* args, const std::string& key) {
    if (args == nullptr || !jsc_value_is_object(args) || !jsc_value_object_has_property(args, key.c_str())) {
        return std::nullopt;
    }
    auto value = property(args, key.c_str());
    ArgValue arg;
    if (jsc_value_is_undefined(value.get())) return std::nullopt;
    if (jsc_value_is_null(value.get())) {
        arg.kind = ArgValue::Kind::null;
    } else if (jsc_value_is_boolean(value.get())) {
        arg.kind = ArgValue::Kind::boolean;
        arg.boolean = jsc_value_to_boolean(value.get());
    } else if (jsc_value_is_number(value.get())) {
        arg.kind = ArgValue::Kind::number;
        arg.number = jsc_value_to_double(value.get());
    } else if (jsc_value_is_string(value.get())) {
        arg.kind = ArgValue::Kind::string;
        arg.text = value_to_string(value.get());
    } else if (jsc_value_is_array(value.get())) {
        arg.kind = ArgValue::Kind::array;
    } else {
        arg.kind = ArgValue::Kind::object;
    }
    return arg;
}

// One call from the page, from its arrival on the main loop to its reply.
// Only the reply handle is kept from the page's message: WebKit's own
// JavaScript context behind the message is never held, since dropping the
// last reference to it can tear down its virtual machine while WebKit still
// relies on it. Created and destroyed on the main loop only.
struct PendingCall {
    BridgeChannel* channel;
    GlibPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
    uint64_t page_generation;
    std::string name;
    ArgMap args;
    std::optional<CommandOutcome> outcome;
};

}  // namespace

gboolean BridgeChannel::deliver_reply_cb(gpointer data) {
    std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
    BridgeChannel& self = *call->channel;
    // The page that asked has been reloaded or has gone: its promise no
    // longer exists, and the reply handle is let go unanswered.
    if (call->page_generation != self.page_generation_) return G_SOURCE_REMOVE;

    const auto& value = call->outcome->value();
    if (const auto* failure = std::get_if<Failure>(&value)) {
        webkit_script_message_reply_return_error_message(call->reply.get(), failure->message.c_str());
        return G_SOURCE_REMOVE;
    }
    JSCContext* context = self.reply_context_.get();
    GObjectPtr<JSCValue> result;
    if (const auto* text = std::get_if<std::string>(&value)) {
        GBytesPtr bytes(g_bytes_new(text->data(), text->size()));
        result = adopt_gobject(jsc_value_new_string_from_bytes(context, bytes.get()));
    } else if (const auto* flag = std::get_if<bool>(&value)) {
        result = adopt_gobject(jsc_value_new_boolean(context, *flag));
    } else {
        result = adopt_gobject(jsc_value_new_null(context));
    }
    webkit_script_message_reply_return_value(call->reply.get(), result.get());
    return G_SOURCE_REMOVE;
}

void BridgeChannel::page_changed_cb(WebKitWebView*, WebKitLoadEvent event, BridgeChannel* self) {
    if (event == WEBKIT_LOAD_COMMITTED) ++self->page_generation_;
}

void BridgeChannel::web_process_gone_cb(WebKitWebView*, WebKitWebProcessTerminationReason, BridgeChannel* self) {
    ++self->page_generation_;
}

BridgeChannel::BridgeChannel(std::span<CommandQueue, kLaneCount> lanes)
    : lanes_(lanes), main_context_(g_main_context_ref_thread_default()) {}

void BridgeChannel::on_main_loop(GSourceFunc callback, gpointer data) {
    // An idle source on the main loop's own context always runs on the main
    // thread; g_main_context_invoke could run it right here, on the calling
    // thread, whenever the context happens to be free.
    GSourcePtr source(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(source.get(), callback, data, nullptr);
    g_source_attach(source.get(), main_context_.get());
}

namespace {

struct PendingEvent {
    BridgeChannel* channel;
    std::string name;
    std::string detail_json;
};

// Arguments reach the function as values, never as code.
constexpr const char* kDispatchEvent = "window.dispatchEvent(new CustomEvent(name, {detail: JSON.parse(detail)}));";

}  // namespace

void BridgeChannel::send(std::string_view name, std::string detail_json) {
    on_main_loop(deliver_event_cb, new PendingEvent{this, "lumaro:" + std::string(name), std::move(detail_json)});
}

gboolean BridgeChannel::deliver_event_cb(gpointer data) {
    std::unique_ptr<PendingEvent> event(static_cast<PendingEvent*>(data));
    WebKitWebView* view = event->channel->view_;
    const char* page_uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    if (page_uri == nullptr || !is_page_origin(page_uri)) return G_SOURCE_REMOVE;
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "name", "s", event->name.c_str());
    g_variant_dict_insert(&arguments, "detail", "s", event->detail_json.c_str());
    webkit_web_view_call_async_javascript_function(view, kDispatchEvent, -1, g_variant_dict_end(&arguments), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
    return G_SOURCE_REMOVE;
}

void BridgeChannel::attach(WebKitUserContentManager* manager, WebKitWebView* view) {
    view_ = view;
    // Reply values are built in a context of our own, made and used on this
    // thread only, and kept for the life of the channel (the process).
    reply_context_ = adopt_gobject(jsc_context_new());
    g_signal_connect(view, "load-changed", G_CALLBACK(page_changed_cb), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(web_process_gone_cb), this);
    g_signal_connect(manager, "script-message-with-reply-received::lumaro", G_CALLBACK(script_message_cb), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandlerName, nullptr);
    GlibPtr<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(manager, script.get());
}

gboolean BridgeChannel::script_message_cb(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                          BridgeChannel* self) {
    self->handle(message, reply);
    return TRUE;
}

void BridgeChannel::handle(JSCValue* message, WebKitScriptMessageReply* reply) {
    // Only the app's own page may call commands; the view never leaves it,
    // but a message is checked where it enters all the same.
    const char* page_uri = webkit_web_view_get_uri(view_);
    if (page_uri == nullptr || !is_page_origin(page_uri)) {
        webkit_script_message_reply_return_error_message(reply, "Commands are only served to the app's own page");
        return;
    }
    if (!jsc_value_is_object(message)) {
        webkit_script_message_reply_return_error_message(reply, "Malformed command request");
        return;
    }
    auto name_value = property(message, "name");
    const std::string name = jsc_value_is_string(name_value.get()) ? value_to_string(name_value.get()) : "";
    const CommandInfo* command = find_command(name);

    // Only the keys the command reads are taken out: extra keys, however
    // large, are never copied.
    ArgMap args;
    if (command != nullptr) {
        auto args_value = property(message, "args");
        for (const ArgSpec& spec : command->args) {
            const std::string key(spec.key);
            if (auto arg = read_arg(args_value.get(), key)) args.emplace(key, std::move(*arg));
        }
    }

    // Every request goes through a lane, unknown names on the queries' one, so
    // that replies keep the order of the requests within each lane.
    auto* call = new PendingCall{this,
                                 decltype(PendingCall::reply)(webkit_script_message_reply_ref(reply)),
                                 page_generation_,
                                 name,
                                 std::move(args),
                                 std::nullopt};
    const Lane lane = command != nullptr ? command->lane : Lane::queries;
    if (lane == Lane::immediate) {
        call->outcome = run_command(*services_, call->name, std::move(call->args));
        on_main_loop(deliver_reply_cb, call);
        return;
    }
    auto run = [this, call] {
        // The arguments are handed over whole, so large ones are freed here, not on the main loop.
        call->outcome = run_command(*services_, call->name, std::move(call->args));
        on_main_loop(deliver_reply_cb, call);
    };
    CommandQueue& queue = lanes_[static_cast<size_t>(lane)];
    if (command != nullptr && command->cancellable) {
        queue.push(std::move(run), [this, call](const std::string& reason) {
            call->outcome = CommandOutcome::failure(reason);
            on_main_loop(deliver_reply_cb, call);
        });
    } else {
        queue.push(std::move(run));
    }
}

}  // namespace lumaro
