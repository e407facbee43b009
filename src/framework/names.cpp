/*
 * Checks window labels and event names against one shared character rule; each public check only
 * supplies its own two error texts to check_name.
 */
#include "framework/names.hpp"

#include <cctype>

namespace bm::framework::detail {

namespace {

// Taken as unsigned char so that bytes of UTF-8 text reach std::isalnum as values it accepts
// instead of negative chars.
bool is_name_char(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
}

// `invalid` opens the error text of a name with another character ("invalid window label").
Status check_name(const std::string& name, const char* empty, const char* invalid) {
  if (name.empty())
    return make_error(empty);
  for (unsigned char c : name) {
    if (!is_name_char(c)) {
      return make_error(std::string(invalid) + " \"" + name +
                        "\": only letters, digits, '-', '/', ':' and '_' are allowed");
    }
  }
  return {};
}

}  // namespace

Status check_window_label(const std::string& label) {
  return check_name(label, "a window label must not be empty", "invalid window label");
}

Status check_event_name(const std::string& event) {
  return check_name(event, "invalid event name: it is empty", "invalid event name");
}

}  // namespace bm::framework::detail
