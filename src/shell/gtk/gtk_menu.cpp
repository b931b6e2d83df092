// Menu bars, pop-up menus and tray icons (AppIndicator) of the GTK backend.
#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>
#include <utility>

#include "shell/gtk/gtk_internal.h"
#include "shell/tray.h"

namespace kelvo::shell::gtk {

namespace {

struct Activation {
    GtkBackend* backend;
    MenuItem item;
};

void on_activate(GtkMenuItem*, gpointer data) {
    auto* activation = static_cast<Activation*>(data);
    // The native item may still look enabled for a moment after the shell disabled it.
    if (!activation->item.is_enabled().value_or(false)) {
        return;
    }
    activation->backend->sink().menu_activated(activation->item.id());
}

void fill(GtkBackend& backend, GtkMenuShell* shell, const std::vector<MenuEntry>& entries) {
    for (const auto& entry : entries) {
        GtkWidget* widget = nullptr;
        if (const auto* item = std::get_if<MenuItem>(&entry)) {
            widget = gtk_menu_item_new_with_label(item->text().value_or("").c_str());
            gtk_widget_set_sensitive(widget, item->is_enabled().value_or(false));
            g_signal_connect_data(
                widget, "activate", G_CALLBACK(on_activate), new Activation{&backend, *item},
                [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
                GConnectFlags{});
            backend.track_menu_item(item->node().get(), widget);
        } else if (std::holds_alternative<Separator>(entry)) {
            widget = gtk_separator_menu_item_new();
        } else {
            const auto& submenu = std::get<Submenu>(entry);
            widget = gtk_menu_item_new_with_label(submenu.text().value_or("").c_str());
            gtk_widget_set_sensitive(widget, submenu.is_enabled().value_or(false));
            GtkWidget* inner = gtk_menu_new();
            fill(backend, GTK_MENU_SHELL(inner),
                 submenu.items().value_or(std::vector<MenuEntry>{}));
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), inner);
        }
        gtk_menu_shell_append(shell, widget);
    }
}

}  // namespace

GtkWidget* build_menu_bar(GtkBackend& backend, const Menu& menu) {
    GtkWidget* bar = gtk_menu_bar_new();
    fill(backend, GTK_MENU_SHELL(bar), menu.items().value_or(std::vector<MenuEntry>{}));
    return bar;
}

GtkWidget* build_menu(GtkBackend& backend, const std::optional<Menu>& menu) {
    GtkWidget* popup = gtk_menu_new();
    if (menu) {
        fill(backend, GTK_MENU_SHELL(popup), menu->items().value_or(std::vector<MenuEntry>{}));
    }
    gtk_widget_show_all(popup);
    return popup;
}

GdkPixbuf* pixbuf_of(const Icon& icon) {
    GBytes* bytes = g_bytes_new(icon.rgba().data(), icon.rgba().size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width()),
        static_cast<int>(icon.height()), static_cast<int>(icon.width() * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

// A tray icon: an AppIndicator (a status-notifier item on the session bus). Its title stands in
// for the tooltip, which it lacks; its icon is written as a PNG file to a private folder, the form
// the indicator takes icons in.
class GtkNativeTray final : public NativeTray {
public:
    GtkNativeTray(GtkBackend& backend, TrayIcon tray)
        : m_backend(backend), m_tray(std::move(tray)) {
        m_indicator =
            app_indicator_new(m_tray.id().c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        gchar* folder = g_dir_make_tmp("kelvo-tray-XXXXXX", nullptr);
        if (folder) {
            m_icon_folder = folder;
            g_free(folder);
        }
    }

    ~GtkNativeTray() override {
        m_backend.forget(this);
        app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(m_indicator);
        drop_menu();
        remove_icon_file();
        if (!m_icon_folder.empty()) {
            g_rmdir(m_icon_folder.c_str());
        }
    }

    AppIndicator* indicator() { return m_indicator; }

    Result<void> update() override {
        const std::string tooltip = m_tray.tooltip().value_or(std::nullopt).value_or("");
        app_indicator_set_title(m_indicator, tooltip.c_str());
        if (auto icon = m_tray.icon().value_or(std::nullopt)) {
            if (auto written = write_icon(*icon); !written) {
                return written;
            }
        }
        GtkWidget* menu = build_menu(m_backend, m_tray.menu().value_or(std::nullopt));
        g_object_ref_sink(menu);
        app_indicator_set_menu(m_indicator, GTK_MENU(menu));
        drop_menu();
        m_menu = menu;
        app_indicator_set_status(m_indicator, m_tray.is_visible().value_or(false)
                                                  ? APP_INDICATOR_STATUS_ACTIVE
                                                  : APP_INDICATOR_STATUS_PASSIVE);
        return {};
    }

private:
    Result<void> write_icon(const Icon& icon) {
        if (m_icon_folder.empty()) {
            return fail("no folder for the tray icon's image");
        }
        // A new name each time: the indicator's host caches icons by name.
        const std::string name = "tray-icon-" + std::to_string(++m_icon_serial);
        const std::string path = m_icon_folder + "/" + name + ".png";
        GdkPixbuf* pixbuf = pixbuf_of(icon);
        GError* error = nullptr;
        const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
        g_object_unref(pixbuf);
        if (!saved) {
            std::string text = error ? error->message : "unknown error";
            g_clear_error(&error);
            return fail("the tray icon's image cannot be written: " + text);
        }
        remove_icon_file();
        m_icon_path = path;
        // The icon goes by its full path rather than by a name in an added icon-theme folder:
        // without a tray host the indicator falls back to a status icon whose icon-theme lookup
        // reads past the theme's folder list once a folder was added, and ends the process.
        const std::string tooltip = m_tray.tooltip().value_or(std::nullopt).value_or("");
        app_indicator_set_icon_full(m_indicator, path.c_str(), tooltip.c_str());
        return {};
    }

    void drop_menu() {
        if (m_menu) {
            gtk_widget_destroy(m_menu);
            g_object_unref(m_menu);
            m_menu = nullptr;
        }
    }

    void remove_icon_file() {
        if (!m_icon_path.empty()) {
            g_remove(m_icon_path.c_str());
            m_icon_path.clear();
        }
    }

    GtkBackend& m_backend;
    TrayIcon m_tray;
    AppIndicator* m_indicator = nullptr;
    GtkWidget* m_menu = nullptr;
    std::string m_icon_folder;
    std::string m_icon_path;
    unsigned m_icon_serial = 0;
};

Result<std::unique_ptr<NativeTray>> make_tray(GtkBackend& backend, const TrayIcon& tray,
                                              GtkNativeTray*& made) {
    auto native = std::make_unique<GtkNativeTray>(backend, tray);
    if (auto shown = native->update(); !shown) {
        return fail(shown.error());
    }
    made = native.get();
    return std::unique_ptr<NativeTray>(std::move(native));
}

AppIndicator* indicator_of(GtkNativeTray& tray) {
    return tray.indicator();
}

}  // namespace kelvo::shell::gtk
