// The desktop opener on GIO: org.freedesktop.FileManager1.ShowItems on the session bus, else the
// default handler of the parent folder's file URI. No shell is involved.
#include <gio/gio.h>

#include "platform/opener.h"

namespace quarn::platform {
namespace {

// Bound on the blocking ShowItems call; once it passes, the call returns no reply and the
// parent-folder fallback runs.
constexpr int kShowItemsTimeoutMs = 5000;

// Deleters let unique_ptr free GLib-owned errors, strings, objects and variants on every return
// path.
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GFree {
    void operator()(gchar* p) const { g_free(p); }
};
struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct GVariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using TextPtr = std::unique_ptr<gchar, GFree>;

// g_filename_to_uri accepts only absolute paths and reports the reason in the GError, whose
// message becomes the failure text.
Result<std::string> file_uri(const std::filesystem::path& path) {
    GError* raw = nullptr;
    TextPtr uri(g_filename_to_uri(path.c_str(), nullptr, &raw));
    ErrorPtr error(raw);
    if (!uri) return fail(error ? error->message : "cannot form a file URI");
    return std::string(uri.get());
}

// True when a file manager on the session bus accepted the request.
bool show_items_over_dbus(const std::string& uri) {
    GError* raw = nullptr;
    std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    // The bus and call errors are owned only so they are freed; any failure just means no file
    // manager answered, and the caller falls back.
    ErrorPtr bus_error(raw);
    if (!bus) return false;
    GVariantBuilder uris;
    // ShowItems takes (as s): a list of URIs and a startup-notification id, which is left empty
    // here.
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.c_str());
    raw = nullptr;
    std::unique_ptr<GVariant, GVariantUnref> reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs,
        nullptr, &raw));
    ErrorPtr call_error(raw);
    // Only whether a reply came matters; its contents are released unread.
    return reply != nullptr;
}

class DesktopOpener final : public Opener {
    Result<void> show_item(const std::filesystem::path& path) override {
        // Selecting the item is tried first; the fallback opens only its parent folder, with
        // nothing selected.
        if (show_items_over_dbus(TRY(file_uri(path)))) return {};
        std::string parent = TRY(file_uri(path.parent_path()));
        GError* raw = nullptr;
        gboolean launched = g_app_info_launch_default_for_uri(parent.c_str(), nullptr, &raw);
        ErrorPtr error(raw);
        if (!launched) return fail(error ? error->message : "no application opens folders");
        return {};
    }
};

}  // namespace

std::unique_ptr<Opener> make_desktop_opener() { return std::make_unique<DesktopOpener>(); }

}  // namespace quarn::platform
