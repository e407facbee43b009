// "global-shortcut": system-wide shortcuts as X11 key grabs on the root window. Each grab is made
// for the lock-key variants too (Caps Lock, Num Lock), so the shortcut fires with them on.

#include <vector>

#include "framework/accelerator.hpp"
#include "framework/plugins.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status

namespace bm::framework {

namespace {

// Only these modifiers take part in matching: they are masked out of a shortcut's modifiers in
// resolve and out of each event's state in filter, so lock keys never change a match.
constexpr unsigned kRelevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// code and mods are what find and filter match on; text and id are only reported back to the page.
struct Entry {
  std::uint32_t id = 0;
  std::string text;
  KeyCode code = 0;
  unsigned mods = 0;
  std::optional<Channel> channel;
  // The label of the window whose page registered the shortcut, so that page_unloaded can drop it.
  std::string owner;
  // Set on the first matching press and cleared on its release, so further presses while held send
  // no second Pressed.
  bool pressed = false;
};

// setup connects to the X display and installs filter on the root window; handle and page_unloaded
// change entries_, which filter reads for each key event.
class GlobalShortcut : public Plugin {
 public:
  // Only a setup that reached an X11 display set root_ and added the filter, so only then is there
  // one to remove.
  ~GlobalShortcut() override {
    if (root_)
      gdk_window_remove_filter(root_, filter, this);
  }

  std::string name() const override { return "global-shortcut"; }

  Status setup(const AppHandle&) override {
    GdkDisplay* display = gdk_display_get_default();
    // On another display type setup still succeeds with dpy_ null, and handle then rejects each
    // register and unregister.
    if (!display || !GDK_IS_X11_DISPLAY(display))
      return {};  // register will say why
    display_ = display;
    dpy_ = gdk_x11_display_get_xdisplay(display);
    root_ = gdk_get_default_root_window();
    Bool supported = False;
    // Asks the server not to send the synthetic releases of a held key's auto-repeat; whether it
    // is supported is not checked.
    XkbSetDetectableAutoRepeat(dpy_, True, &supported);
    numlock_ = numlock_mask();
    gdk_window_add_filter(root_, filter, this);
    return {};
  }

  void handle(const AppHandle&, PluginCall call) override {
    const Responder& r = call.responder;
    if (call.command != "register" && call.command != "unregister") {
      return r.reject("plugin:global-shortcut|" + call.command +
                      " is not supported by this framework");
    }
    if (!dpy_)
      return r.reject("global shortcuts need an X11 display");
    auto texts = shortcut_texts(call.args);
    if (!texts)
      return r.reject(texts.error());
    if (call.command == "unregister") {
      Status s = unregister(*texts);
      return s ? r.resolve(nullptr) : r.reject(s.error());
    }
    // handler must name a channel of the calling page, as channel_for reads it from
    // "__CHANNEL__:{id}".
    std::optional<Channel> channel = call.channel(call.args.value("handler", Json()));
    if (!channel)
      return r.reject("missing or invalid argument `handler`: expected a channel");
    Status s = register_all(*texts, *channel, call.window_label);
    s ? r.resolve(nullptr) : r.reject(s.error());
  }

  // Ungrabs and drops each shortcut whose owner is the unloaded page's label; other windows'
  // shortcuts stay.
  void page_unloaded(const AppHandle&, const std::string& label) override {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->owner == label) {
        ungrab(it->code, it->mods);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  // `shortcuts`: one text or a list of texts.
  static Result<std::vector<std::string>> shortcut_texts(const Json& args) {
    std::vector<std::string> texts;
    // A missing key reads as null and falls to the error below, the same as a number or an object.
    const Json& list = args.contains("shortcuts") ? args["shortcuts"] : Json();
    if (list.is_string()) {
      texts.push_back(list.get<std::string>());
    } else if (list.is_array()) {
      for (const Json& t : list) {
        if (!t.is_string())
          return make_error("every entry of `shortcuts` must be a text");
        texts.push_back(t.get<std::string>());
      }
    } else {
      return make_error("missing or invalid argument `shortcuts`: expected a list of texts");
    }
    return texts;
  }

  Status unregister(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
      auto key = resolve(text);
      if (!key)
        return make_error(key.error());
      // Texts before a failing one stay unregistered: the loop returns at the first error without
      // restoring them.
      auto it = find(key->first, key->second);
      if (it == entries_.end())
        return make_error("shortcut is not registered: " + text);
      ungrab(it->code, it->mods);
      entries_.erase(it);
    }
    return {};
  }

  // All or none: a failed grab lets go of the ones made before it.
  Status register_all(const std::vector<std::string>& texts, const Channel& channel,
                      const std::string& owner) {
    // New entries collect in added and join entries_ only once every text is grabbed, so a failure
    // leaves entries_ as it was.
    std::vector<Entry> added;
    for (const std::string& text : texts) {
      auto key = resolve(text);
      Status failed;
      if (!key) {
        failed = make_error(key.error());
      } else if (find(key->first, key->second) != entries_.end()) {
        failed = make_error("shortcut is already registered: " + text);
      } else {
        failed = grab(key->first, key->second, text);
      }
      // A Status is true on success, so this branch is the failure; grab has let go of its own
      // variants, and here the earlier texts' grabs are released.
      if (!failed) {
        for (const Entry& e : added)
          ungrab(e.code, e.mods);
        return failed;
      }
      Entry e;
      // Ids start at 1 and only increase, so an unregistered shortcut's id is not handed out
      // again.
      e.id = next_id_++;
      e.text = text;
      e.code = key->first;
      e.mods = key->second;
      e.channel = channel;
      e.owner = owner;
      added.push_back(e);
    }
    entries_.insert(entries_.end(), added.begin(), added.end());
    return {};
  }
  Result<std::pair<KeyCode, unsigned>> resolve(const std::string& text) const {
    auto acc = parse_accelerator(text);
    if (!acc)
      return make_error(acc.error());
    KeyCode code = XKeysymToKeycode(dpy_, static_cast<KeySym>(acc->keysym));
    if (code == 0)
      return make_error("invalid shortcut \"" + text + "\": the key is not on this keyboard");
    // Modifiers outside kRelevant are dropped, so the stored mods compare directly with a masked
    // event state.
    return std::make_pair(code, acc->modifiers & kRelevant);
  }

  std::vector<Entry>::iterator find(KeyCode code, unsigned mods) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->code == code && it->mods == mods)
        return it;
    }
    return entries_.end();
  }

  // Lock combinations grabbed with each shortcut: none, Caps Lock, Num Lock and both; after setup
  // numlock_ is never zero, so there are four.
  std::vector<unsigned> variants() const {
    std::vector<unsigned> v{0, LockMask};
    if (numlock_) {
      v.push_back(numlock_);
      v.push_back(numlock_ | LockMask);
    }
    return v;
  }

  Status grab(KeyCode code, unsigned mods, const std::string& text) {
    ::Window root = DefaultRootWindow(dpy_);
    // X errors arrive asynchronously; the trap pop syncs with the server and returns an error code
    // caught in between, or 0.
    gdk_x11_display_error_trap_push(display_);
    for (unsigned v : variants()) {
      XGrabKey(dpy_, code, mods | v, root, False, GrabModeAsync, GrabModeAsync);
    }
    int error = gdk_x11_display_error_trap_pop(display_);
    if (error == 0)
      return {};
    // Some variants may have been grabbed before another failed, so all of them are released.
    ungrab(code, mods);
    if (error == BadAccess) {
      return make_error("shortcut " + text +
                        " is already taken by another application (BadAccess)");
    }
    char buf[128] = {0};
    XGetErrorText(dpy_, error, buf, sizeof buf);
    return make_error("cannot register shortcut " + text + ": " + buf);
  }

  void ungrab(KeyCode code, unsigned mods) {
    ::Window root = DefaultRootWindow(dpy_);
    gdk_x11_display_error_trap_push(display_);
    for (unsigned v : variants())
      XUngrabKey(dpy_, code, mods | v, root);
    // Errors are ignored, so releasing variants that were never grabbed, as after a partial grab,
    // is harmless.
    gdk_x11_display_error_trap_pop_ignored(display_);
  }

  // Scans the server's modifier map, one row of max_keypermod keycodes per modifier bit, for Num
  // Lock's keycode; a match in row 4 gives 1u << 4, which is Mod2Mask. With no match it falls back
  // to Mod2Mask.
  unsigned numlock_mask() const {
    unsigned mask = 0;
    XModifierKeymap* map = XGetModifierMapping(dpy_);
    KeyCode num = XKeysymToKeycode(dpy_, XK_Num_Lock);
    if (map && num) {
      for (int m = 0; m < 8; ++m) {
        for (int k = 0; k < map->max_keypermod; ++k) {
          if (map->modifiermap[m * map->max_keypermod + k] == num)
            mask = 1u << m;
        }
      }
    }
    if (map)
      XFreeModifiermap(map);
    return mask ? mask : Mod2Mask;
  }

  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<GlobalShortcut*>(data);
    XEvent* e = static_cast<XEvent*>(xevent);
    if (e->type != KeyPress && e->type != KeyRelease)
      return GDK_FILTER_CONTINUE;
    // Entries are tried in registration order; the first that matches consumes the event, so GDK
    // never sees it.
    for (Entry& entry : self->entries_) {
      if (entry.code != e->xkey.keycode)
        continue;
      if (e->type == KeyPress) {
        // e.g. Ctrl+A pressed with Num Lock on has state ControlMask|Mod2Mask, masked to
        // ControlMask, which equals the stored mods.
        if ((e->xkey.state & kRelevant) != entry.mods)
          continue;
        if (!entry.pressed) {
          entry.pressed = true;
          self->deliver(entry, "Pressed");
        }
        // A press with pressed already set, such as an auto-repeat, is still removed but sends
        // nothing.
        return GDK_FILTER_REMOVE;
      }
      // A release counts for the shortcut that was pressed, whatever modifiers are left.
      if (entry.pressed) {
        entry.pressed = false;
        self->deliver(entry, "Released");
        return GDK_FILTER_REMOVE;
      }
    }
    // Other keys, and releases of a key not held as a shortcut, pass on to GDK.
    return GDK_FILTER_CONTINUE;
  }

  void deliver(const Entry& entry, const char* state) {
    if (entry.channel) {
      entry.channel->send(Json{{"id", entry.id}, {"shortcut", entry.text}, {"state", state}});
    }
  }

  GdkDisplay* display_ = nullptr;
  Display* dpy_ = nullptr;
  GdkWindow* root_ = nullptr;
  unsigned numlock_ = 0;
  std::uint32_t next_id_ = 1;
  // Searched linearly by find and filter.
  std::vector<Entry> entries_;
};

}  // namespace

std::unique_ptr<Plugin> global_shortcut() {
  return std::make_unique<GlobalShortcut>();
}

}  // namespace bm::framework
