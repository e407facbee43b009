// "clipboard-manager": text through the GTK clipboard.

#include <gtk/gtk.h>

#include "framework/plugins.hpp"

namespace bm::framework {

namespace {

class ClipboardManager : public Plugin {
 public:
  std::string name() const override { return "clipboard-manager"; }

  void handle(const AppHandle&, PluginCall call) override {
    const Responder& r = call.responder;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (call.command == "write_text") {
      // The argument has been {text} and {data: text}; take either.
      const char* key = call.args.contains("text") ? "text" : "data";
      if (!call.args.contains(key) || !call.args[key].is_string())
        return r.reject("missing or invalid argument `text`: expected a text");
      const std::string& text = call.args[key].get_ref<const std::string&>();
      // No gtk_clipboard_store: it waits on the UI thread for the clipboard manager's answer,
      // up to 10 s. The text stays available while the application runs.
      gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
      return r.resolve(nullptr);
    }
    if (call.command == "read_text") {
      gtk_clipboard_request_text(
          clipboard,
          [](GtkClipboard*, const gchar* text, gpointer data) {
            auto* responder = static_cast<Responder*>(data);
            if (text) {
              responder->resolve(text);
            } else {
              responder->reject("the clipboard holds no text");
            }
            delete responder;
          },
          new Responder(r));
      return;
    }
    r.reject("plugin:clipboard-manager|" + call.command + " is not supported by this framework");
  }
};

}  // namespace

std::unique_ptr<Plugin> clipboard_manager() {
  return std::make_unique<ClipboardManager>();
}

}  // namespace bm::framework
