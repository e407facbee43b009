// The status-bar icon with its menu, through the StatusNotifier convention
// (libayatana-appindicator). Where no status-bar host runs, the indicator simply stays unseen.

#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <filesystem>

#include "framework/accelerator.hpp"
#include "framework/core.hpp"

namespace bm::framework::detail {

namespace {

struct ItemData {
  std::weak_ptr<Core> core;
  std::string id;
};

GtkWidget* menu_item(const TrayMenuItem& item, const std::shared_ptr<Core>& core) {
  if (item.separator)
    return gtk_separator_menu_item_new();
  GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
  gtk_widget_set_sensitive(widget, item.enabled);
  if (!item.accelerator.empty()) {
    auto acc = parse_accelerator(item.accelerator);
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
    if (acc && GTK_IS_ACCEL_LABEL(label)) {
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), static_cast<guint>(acc->keysym),
                                static_cast<GdkModifierType>(acc->modifiers));
    }
  }
  auto* data = new ItemData{core, item.id};
  g_signal_connect_data(
      widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
        auto* d = static_cast<ItemData*>(p);
        auto c = d->core.lock();
        if (!c || !c->tray || !c->tray->config.on_menu_event)
          return;
        c->tray->config.on_menu_event(c->handle(), d->id);
      }),
      data, [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags(0));
  return widget;
}

}  // namespace

Status Core::build_tray(TrayConfig config) {
  if (config.id.empty())
    return make_error("a status-bar icon needs an id");
  if (tray)
    return make_error("the status-bar icon \"" + tray->config.id + "\" exists already");
  auto t = std::make_unique<Tray>();
  t->menu = gtk_menu_new();
  g_object_ref_sink(t->menu);
  for (const TrayMenuItem& item : config.menu) {
    gtk_menu_shell_append(GTK_MENU_SHELL(t->menu), menu_item(item, shared_from_this()));
  }
  gtk_widget_show_all(t->menu);

  std::string icon_file;
  if (config.icon) {
    const Icon& icon = *config.icon;
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
      return make_error("the status-bar icon image is not width × height RGBA pixels");
    }
    // The indicator takes icons by name from a directory: write the image there once.
    std::string base = g_get_user_runtime_dir();
    std::string pattern = base + "/tray-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
      return make_error("cannot make a directory for the status-bar icon");
    t->icon_dir = buf.data();
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                 icon.height, icon.width * 4, nullptr, nullptr);
    GError* error = nullptr;
    icon_file = t->icon_dir + "/tray-" + config.id + ".png";
    gboolean saved = gdk_pixbuf_save(pixbuf, icon_file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string text = error ? error->message : "unknown error";
      if (error)
        g_error_free(error);
      return make_error("cannot write the status-bar icon: " + text);
    }
  }
  // The icon goes by its file's full path, not by name in an icon theme path: with a theme path,
  // the library's stand-in icon (made where no status-bar host runs) reads past the end of the
  // theme's search path and crashed the process some seconds after start.
  t->indicator = app_indicator_new(config.id.c_str(), icon_file.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!t->indicator)
    return make_error("cannot create the status-bar icon");
  // The indicator's title is what hosts show as its tooltip.
  if (!config.tooltip.empty())
    app_indicator_set_title(t->indicator, config.tooltip.c_str());
  app_indicator_set_menu(t->indicator, GTK_MENU(t->menu));
  app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_ACTIVE);
  t->config = std::move(config);
  tray = std::move(t);
  return {};
}

// For tests: activate a menu item by its id, as a click would.
bool activate_tray_item(Core& core, const std::string& id) {
  if (!core.tray)
    return false;
  // One widget per item, in the configured order.
  GList* children = gtk_container_get_children(GTK_CONTAINER(core.tray->menu));
  bool found = false;
  std::size_t i = 0;
  for (GList* l = children; l && i < core.tray->config.menu.size(); l = l->next, ++i) {
    const TrayMenuItem& item = core.tray->config.menu[i];
    if (!item.separator && item.id == id) {
      gtk_menu_item_activate(GTK_MENU_ITEM(l->data));
      found = true;
      break;
    }
  }
  g_list_free(children);
  return found;
}

}  // namespace bm::framework::detail
