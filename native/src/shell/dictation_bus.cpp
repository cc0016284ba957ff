#include "dictation_bus.h"

#include <cstdio>
#include <string>

#include "glib_ptr.h"

namespace lumaro {
namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="diz.uroviridara.zez.Dictation">
    <method name="Start"/>
    <method name="Stop">
      <arg direction="out" type="s" name="text"/>
      <arg direction="out" type="s" name="typing_error"/>
    </method>
    <method name="Toggle">
      <arg direction="out" type="b" name="stopped"/>
      <arg direction="out" type="s" name="text"/>
      <arg direction="out" type="s" name="typing_error"/>
    </method>
    <method name="Cancel">
      <arg direction="out" type="b" name="cancelled"/>
    </method>
    <method name="Status">
      <arg direction="out" type="s" name="json"/>
    </method>
  </interface>
</node>)";

void fail(GDBusMethodInvocation* invocation, const std::string& message) {
    g_dbus_method_invocation_return_dbus_error(invocation, kDictationError, message.c_str());
}

// GDBus answers an invocation from any thread.
void answer_stop(GDBusMethodInvocation* invocation, Dictation& dictation, bool as_toggle) {
    base::Result<DictationResult> done = dictation.stop();
    if (!done) return fail(invocation, done.error().message);
    const std::string error = done->typing_failed.value_or("");
    g_dbus_method_invocation_return_value(invocation,
                                          as_toggle ? g_variant_new("(bss)", TRUE, done->text.c_str(), error.c_str())
                                                    : g_variant_new("(ss)", done->text.c_str(), error.c_str()));
}

}  // namespace

bool DictationBus::offer(GDBusConnection* connection, const char* object_path) {
    GErrorOut error;
    GlibPtr<GDBusNodeInfo, g_dbus_node_info_unref> node(g_dbus_node_info_new_for_xml(kIntrospection, error.out()));
    if (!node) {
        std::fprintf(stderr, "lumaro-voice: dictation interface: %s\n", error.message());
        return false;
    }
    static const GDBusInterfaceVTable vtable = {&DictationBus::method_call_cb, nullptr, nullptr, {}};
    if (g_dbus_connection_register_object(connection, object_path, node->interfaces[0], &vtable, this, nullptr,
                                          error.out()) == 0) {
        std::fprintf(stderr, "lumaro-voice: dictation cannot be offered on the session bus: %s\n", error.message());
        return false;
    }
    return true;
}

namespace {

DictationSettings shortcut_settings(DictationSettings settings) {
    if (settings.shortcut_mode == "hold") settings.type_at_stop = true;
    return settings;
}

}  // namespace

void DictationBus::perform(ShortcutAction action) {
    if (action == ShortcutAction::none) return;
    jobs_.push([this, action] {
        switch (action) {
            case ShortcutAction::start:
                if (auto started = dictation_.start(shortcut_settings(settings_.get())); !started)
                    std::fprintf(stderr, "lumaro-voice: dictation: %s\n", started.error().message.c_str());
                break;
            case ShortcutAction::stop: (void)dictation_.stop(); break;
            case ShortcutAction::cancel: (void)dictation_.cancel(); break;
            case ShortcutAction::none: break;
        }
    });
}

void DictationBus::method_call_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method_name,
                                  GVariant*, GDBusMethodInvocation* invocation, gpointer bus) {
    static_cast<DictationBus*>(bus)->answer(method_name, invocation);
}

void DictationBus::answer(const std::string& method, GDBusMethodInvocation* invocation) {
    if (method == "Status") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", dictation_.status_json().c_str()));
        return;
    }
    // The invocation is ours until it is answered, which the job does.
    jobs_.push([this, method, invocation] {
        if (method == "Start") {
            if (auto started = dictation_.start(settings_.get()); !started)
                return fail(invocation, started.error().message);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (method == "Stop") {
            answer_stop(invocation, dictation_, false);
        } else if (method == "Toggle") {
            if (dictation_.state() != DictationState::idle) return answer_stop(invocation, dictation_, true);
            if (auto started = dictation_.start(settings_.get()); !started)
                return fail(invocation, started.error().message);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(bss)", FALSE, "", ""));
        } else if (method == "Cancel") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", dictation_.cancel()));
        } else {
            fail(invocation, "Unknown method " + method);
        }
    });
}

}  // namespace lumaro
