/*
 * Turns accelerator text into X11 modifier bits and a keysym. parse_accelerator trims the text,
 * splits it at each "+", reads every part but the last as a modifier through modifier_of, and
 * reads the last part as the key through keysym_of. Names are compared in lower case, so "CTRL+a"
 * and "ctrl+A" parse alike. Each failure returns an error that quotes the whole text and, where
 * there is one, the part at fault.
 */
#include "framework/accelerator.hpp"

#include <X11/keysym.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

namespace bm::framework {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
    ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
    --e;
  return std::string(s.substr(b, e - b));
}

// On a match in kMods this sets `bit` and returns true; otherwise `bit` keeps its old value.
// Several spellings share one bit: "command" is Super, while "commandorcontrol" is Control.
bool modifier_of(const std::string& name, unsigned& bit) {
  static const std::pair<const char*, unsigned> kMods[] = {
      {"shift", kShift},
      {"control", kControl},
      {"ctrl", kControl},
      {"commandorcontrol", kControl},
      {"cmdorctrl", kControl},
      {"commandorctrl", kControl},
      {"cmdorcontrol", kControl},
      {"alt", kAlt},
      {"option", kAlt},
      {"super", kSuper},
      {"meta", kSuper},
      {"command", kSuper},
      {"cmd", kSuper},
  };
  for (const auto& [n, b] : kMods) {
    if (name == n) {
      bit = b;
      return true;
    }
  }
  return false;
}

// Returns 0 for any name it does not know, and parse_accelerator reports that as an unknown key. A
// single letter is lower-cased first, so "A" gives XK_a.
unsigned long keysym_of(const std::string& key) {
  std::string k = lower(key);
  if (k.size() == 1) {
    unsigned char c = static_cast<unsigned char>(k[0]);
    if (std::isalnum(c))
      return c;  // XK_a.. and XK_0.. equal their ASCII codes
  }
  // "KeyA" and "Digit1" as key codes name them.
  if (k.size() == 4 && k.rfind("key", 0) == 0 && std::isalpha(static_cast<unsigned char>(k[3])))
    return static_cast<unsigned char>(k[3]);
  if (k.size() == 6 && k.rfind("digit", 0) == 0 && std::isdigit(static_cast<unsigned char>(k[5])))
    return static_cast<unsigned char>(k[5]);
  // F1 to F35, X11's function keys; any other number is no key.
  if (k.size() >= 2 && k.size() <= 3 && k[0] == 'f' &&
      std::all_of(k.begin() + 1, k.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned n = 0;
    for (char c : k.substr(1))
      n = n * 10 + static_cast<unsigned>(c - '0');
    // A leading zero or an out-of-range number gives 0. For example, "f01" has n = 1 but k[1] is
    // '0', and "f36" has n = 36. "f12" gives XK_F1 + 11.
    if (k[1] != '0' && n >= 1 && n <= 35)
      return XK_F1 + (n - 1);
    return 0;
  }
  static const std::pair<const char*, unsigned long> kNames[] = {
      {"escape", XK_Escape},
      {"esc", XK_Escape},
      {"space", XK_space},
      {"enter", XK_Return},
      {"return", XK_Return},
      {"tab", XK_Tab},
      {"backspace", XK_BackSpace},
      {"delete", XK_Delete},
      {"del", XK_Delete},
      {"insert", XK_Insert},
      {"home", XK_Home},
      {"end", XK_End},
      {"pageup", XK_Page_Up},
      {"pagedown", XK_Page_Down},
      {"up", XK_Up},
      {"down", XK_Down},
      {"left", XK_Left},
      {"right", XK_Right},
      {"arrowup", XK_Up},
      {"arrowdown", XK_Down},
      {"arrowleft", XK_Left},
      {"arrowright", XK_Right},
      {"printscreen", XK_Print},
      {"minus", XK_minus},
      {"-", XK_minus},
      {"equal", XK_equal},
      {"=", XK_equal},
      {"plus", XK_plus},
      {"comma", XK_comma},
      {",", XK_comma},
      {"period", XK_period},
      {".", XK_period},
      {"slash", XK_slash},
      {"/", XK_slash},
      {"backslash", XK_backslash},
      {"\\", XK_backslash},
      {"semicolon", XK_semicolon},
      {";", XK_semicolon},
      {"quote", XK_apostrophe},
      {"'", XK_apostrophe},
      {"backquote", XK_grave},
      {"`", XK_grave},
      {"bracketleft", XK_bracketleft},
      {"[", XK_bracketleft},
      {"bracketright", XK_bracketright},
      {"]", XK_bracketright},
  };
  for (const auto& [n, sym] : kNames) {
    if (k == n)
      return sym;
  }
  return 0;
}

}  // namespace

Result<Accelerator> parse_accelerator(const std::string& text) {
  std::string t = trim(text);
  if (t.empty())
    return make_error("invalid shortcut \"" + text + "\": it is empty");
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Example: "Ctrl + Shift + A" is split into "Ctrl", "Shift" and "A", each part trimmed of its
  // surrounding spaces.
  while (true) {
    std::size_t plus = t.find('+', start);
    // A "+" at the very end is the key itself ("Shift++" is not supported: use "Plus").
    if (plus == std::string::npos) {
      parts.push_back(trim(t.substr(start)));
      break;
    }
    parts.push_back(trim(t.substr(start, plus - start)));
    start = plus + 1;
  }
  Accelerator acc;
  // Every part before the last must name a modifier. An empty part, as from a leading "+" or
  // "a++b", fails as an unknown modifier. Repeated modifiers just OR the same bit again.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    unsigned bit = 0;
    if (parts[i].empty() || !modifier_of(lower(parts[i]), bit)) {
      return make_error("invalid shortcut \"" + text + "\": unknown modifier \"" + parts[i] + "\"");
    }
    acc.modifiers |= bit;
  }
  const std::string& key = parts.back();
  unsigned bit = 0;
  // A last part that is itself a modifier, as in "Ctrl+Shift", fails as having no key rather than
  // as an unknown key.
  if (key.empty() || modifier_of(lower(key), bit)) {
    return make_error("invalid shortcut \"" + text + "\": it has no key");
  }
  acc.keysym = keysym_of(key);
  if (acc.keysym == 0) {
    return make_error("invalid shortcut \"" + text + "\": unknown key \"" + key + "\"");
  }
  // Keeps the key as the user wrote it (trimmed, not lower-cased), while keysym holds the resolved
  // value.
  acc.key = key;
  return acc;
}

}  // namespace bm::framework
