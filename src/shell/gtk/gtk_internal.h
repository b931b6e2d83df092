// What the parts of the GTK backend share (windows, menus, trays). Internal to src/shell/gtk.
#pragma once

#include <memory>

#include "shell/gtk/gtk_backend.h"
#include "shell/menu.h"

namespace kelvo::shell::gtk {

// A new window; `made` points at it.
Result<std::unique_ptr<NativeWindow>> make_window(GtkBackend& backend, const WindowSpec& spec,
                                                  WindowSink& sink, GtkNativeWindow*& made);
GtkWindow* window_of(GtkNativeWindow& window);
WebKitWebView* web_view_of(GtkNativeWindow& window);
GtkMenuBar* menu_bar_of(GtkNativeWindow& window);

Result<std::unique_ptr<NativeTray>> make_tray(GtkBackend& backend, const TrayIcon& tray,
                                              GtkNativeTray*& made);
AppIndicator* indicator_of(GtkNativeTray& tray);

// Native menus showing `menu`: a menu bar, or a pop-up menu (trays). Picking an item tells the
// backend's sink, when the item is enabled at that moment.
GtkWidget* build_menu_bar(GtkBackend& backend, const Menu& menu);
GtkWidget* build_menu(GtkBackend& backend, const std::optional<Menu>& menu);

// A pixel buffer holding a copy of `icon`.
GdkPixbuf* pixbuf_of(const Icon& icon);

}  // namespace kelvo::shell::gtk
