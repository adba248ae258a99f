/*
 * Puts the application's notification-area icon on an AppIndicator behind the TrayIcon interface.
 * Each operation runs on the GTK main thread through the host's on_main and works on a single
 * indicator, so a GtkTray holds at most one icon, identified by the id given to create. create
 * writes the pixels to a PNG file, builds the indicator and installs the menu. set_menu replaces
 * the whole menu, and an activated item calls the stored handler with that item's id.
 */
#include "gtk_host/gtk_tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>

namespace quarn::host::gtk {
namespace {

class GtkTray final : public windows::TrayIcon {
public:
    GtkTray(GtkWindowHost& host, std::filesystem::path icon_dir) : m_host(host), m_icon_dir(std::move(icon_dir)) {}

    Result<void> create(std::string_view id, const config::IconImage& image, std::string_view tooltip,
                        const windows::TrayMenu& menu, ItemHandler on_item) override {
        // A second create fails while an indicator exists, whatever id it names.
        return m_host.on_main<void>([&, id = std::string(id)]() -> Result<void> {
            if (m_indicator) return fail(fmt::format("a tray icon with id `{}` exists already", id));
            // TRY returns a write failure before any state changes, so a failed create leaves the
            // tray empty.
            auto icon = TRY(write_icon(image));
            m_id = id;
            m_on_item = std::move(on_item);
            m_indicator = app_indicator_new(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
            app_indicator_set_title(m_indicator, std::string(tooltip).c_str());
            app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
            install_menu(menu);
            return {};
        });
    }

    bool exists(std::string_view id) const override {
        // A failed on_main result counts as no icon.
        return m_host.on_main<bool>([&]() -> Result<bool> { return m_indicator && m_id == id; }).value_or(false);
    }

    Result<void> set_menu(std::string_view id, const windows::TrayMenu& menu) override {
        return m_host.on_main<void>([&, id = std::string(id)]() -> Result<void> {
            // The id must match the one given to create; any other id fails, as in set_tooltip.
            if (!m_indicator || m_id != id) return fail(fmt::format("no tray icon with id `{}`", id));
            install_menu(menu);
            return {};
        });
    }

    // The indicator has no tooltip; its title is the nearest thing (hosts that show one use it).
    Result<void> set_tooltip(std::string_view id, std::string_view text) override {
        return m_host.on_main<void>([&, id = std::string(id), text = std::string(text)]() -> Result<void> {
            if (!m_indicator || m_id != id) return fail(fmt::format("no tray icon with id `{}`", id));
            app_indicator_set_title(m_indicator, text.c_str());
            return {};
        });
    }

    // A StatusNotifierItem never tells where it is drawn.
    std::optional<windows::TrayRect> rectangle(std::string_view) const override { return std::nullopt; }

private:
    // The indicator takes an icon by file; the pixels are written once as PNG.
    Result<std::string> write_icon(const config::IconImage& image) {
        std::error_code error;
        std::filesystem::create_directories(m_icon_dir, error);
        // The file name is fixed, so each write replaces the same file.
        auto path = m_icon_dir / "quarn-tray.png";
        // The pixels are read as 8-bit RGBA with a stride of width*4; a 32×32 image, for example,
        // has 128-byte rows. No destroy function is passed, so the pixbuf reads image.rgba in
        // place.
        g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                     static_cast<int>(image.width), static_cast<int>(image.height),
                                                     static_cast<int>(image.width * 4), nullptr, nullptr);
        g_autoptr(GError) failure = nullptr;
        // GDK's error message is used when it supplied one; otherwise a fixed text.
        if (!gdk_pixbuf_save(pixbuf, path.c_str(), "png", &failure, nullptr))
            return fail(failure ? failure->message : "cannot write the tray icon");
        return path.string();
    }

    // The menu is replaced as a whole; items are never changed in place.
    void install_menu(const windows::TrayMenu& menu) {
        GtkWidget* gtk_menu = gtk_menu_new();
        for (const auto& item : menu) {
            // An item with an empty id becomes a separator, and its label is not used.
            GtkWidget* widget = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
            gtk_widget_set_sensitive(widget, item.enabled);
            if (!item.id.empty()) {
                // The item's id is stored on the widget as a copy that is freed with the widget.
                // The activate handler reads it back from the clicked item.
                g_object_set_data_full(G_OBJECT(widget), "quarn-item", g_strdup(item.id.c_str()), g_free);
                // The unary + turns the captureless lambda into a plain function pointer, as a C
                // signal handler needs. this is passed as user data.
                g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* clicked, gpointer self) {
                                     auto* tray = static_cast<GtkTray*>(self);
                                     auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(clicked), "quarn-item"));
                                     if (tray->m_on_item && id) tray->m_on_item(id);
                                 }),
                                 this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), widget);
        }
        gtk_widget_show_all(gtk_menu);
        // The new menu takes the place of the indicator's previous one.
        app_indicator_set_menu(m_indicator, GTK_MENU(gtk_menu));
    }

    GtkWindowHost& m_host;
    std::filesystem::path m_icon_dir;
    AppIndicator* m_indicator = nullptr;  // lives for the process
    std::string m_id;
    ItemHandler m_on_item;
};

}  // namespace

std::shared_ptr<windows::TrayIcon> make_gtk_tray(GtkWindowHost& host, std::filesystem::path icon_dir) {
    return std::make_shared<GtkTray>(host, std::move(icon_dir));
}

}  // namespace quarn::host::gtk
