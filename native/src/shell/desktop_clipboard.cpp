#include "desktop_clipboard.h"

#include <gtk/gtk.h>

#include <vector>

#include "glib_ptr.h"
#include "main_loop.h"

namespace lumaro {
namespace {

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// Targets that name no form of the contents: the selection protocol's own.
bool protocol_target(const std::string& name) {
    static constexpr const char* kProtocol[] = {"TARGETS", "MULTIPLE",        "TIMESTAMP",       "SAVE_TARGETS",
                                                "DELETE",  "INSERT_PROPERTY", "INSERT_SELECTION"};
    for (const char* own : kProtocol)
        if (name == own) return true;
    return false;
}

void hand_out(GtkClipboard*, GtkSelectionData* data, guint index, gpointer shared) {
    auto& offer = **static_cast<std::shared_ptr<DesktopClipboard::Offer>*>(shared);
    if (index < offer.contents.forms.size()) {
        const ClipboardContents::Form& form = offer.contents.forms[index];
        gtk_selection_data_set(data, gdk_atom_intern(form.type.c_str(), FALSE), form.format,
                               reinterpret_cast<const guchar*>(form.bytes.data()),
                               static_cast<gint>(form.bytes.size()));
    }
    {
        std::lock_guard lock(offer.mutex);
        offer.read = true;
    }
    offer.read_once.notify_all();
}

void let_go(GtkClipboard*, gpointer shared) { delete static_cast<std::shared_ptr<DesktopClipboard::Offer>*>(shared); }

// Makes the app the clipboard's owner, handing out `offer`'s forms. On the main loop.
bool own(const std::shared_ptr<DesktopClipboard::Offer>& offer) {
    std::vector<GtkTargetEntry> targets;
    for (size_t i = 0; i < offer->contents.forms.size(); ++i)
        targets.push_back({const_cast<gchar*>(offer->contents.forms[i].target.c_str()), 0, static_cast<guint>(i)});
    auto* shared = new std::shared_ptr<DesktopClipboard::Offer>(offer);
    if (!gtk_clipboard_set_with_data(clipboard(), targets.data(), static_cast<guint>(targets.size()), hand_out, let_go,
                                     shared)) {
        delete shared;
        return false;
    }
    // Kept by a clipboard manager, if one runs, after the app has gone.
    gtk_clipboard_set_can_store(clipboard(), nullptr, 0);
    return true;
}

}  // namespace

base::Result<void> DesktopClipboard::set_text(std::string text) {
    on_main_loop([text = std::move(text)] {
        gtk_clipboard_set_text(clipboard(), text.c_str(), static_cast<gint>(text.size()));
    });
    return {};
}

base::Result<ClipboardContents> DesktopClipboard::contents() {
    return on_main_loop_and_wait([] {
        ClipboardContents saved;
        GdkAtom* targets = nullptr;
        gint count = 0;
        // Each wait runs the main loop until the owner answers (or GTK gives up).
        if (!gtk_clipboard_wait_for_targets(clipboard(), &targets, &count)) return saved;
        for (gint i = 0; i < count; ++i) {
            GCharPtr name(gdk_atom_name(targets[i]));
            if (protocol_target(name.get())) continue;
            GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard(), targets[i]);
            if (data == nullptr) continue;
            gint length = 0;
            const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
            GCharPtr type(gdk_atom_name(gtk_selection_data_get_data_type(data)));
            if (bytes != nullptr && length >= 0)
                saved.forms.push_back(
                    {.target = name.get(),
                     .type = type.get(),
                     .format = gtk_selection_data_get_format(data),
                     .bytes = std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length))});
            gtk_selection_data_free(data);
        }
        g_free(targets);
        return saved;
    });
}

base::Result<void> DesktopClipboard::restore(ClipboardContents contents) {
    const bool restored = on_main_loop_and_wait([contents = std::move(contents)]() mutable {
        // An empty clipboard stays empty: ours is let go.
        if (contents.forms.empty()) {
            gtk_clipboard_clear(clipboard());
            return true;
        }
        auto offer = std::make_shared<Offer>();
        offer->contents = std::move(contents);
        return own(offer);
    });
    if (!restored) return base::Error{"The clipboard could not be put back as it was."};
    return {};
}

base::Result<void> DesktopClipboard::offer_text(std::string text) {
    auto offer = std::make_shared<Offer>();
    for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"})
        offer->contents.forms.push_back({.target = target, .type = "UTF8_STRING", .format = 8, .bytes = text});
    if (!on_main_loop_and_wait([offer] { return own(offer); }))
        return base::Error{"The dictation could not be put on the clipboard."};
    offer_ = std::move(offer);
    return {};
}

bool DesktopClipboard::wait_until_read(std::chrono::milliseconds limit) {
    if (!offer_) return false;
    std::unique_lock lock(offer_->mutex);
    return offer_->read_once.wait_for(lock, limit, [&] { return offer_->read; });
}

}  // namespace lumaro
