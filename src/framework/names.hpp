#pragma once

// Window labels and event names: never empty, and made of letters, digits, '-', '/', ':' and '_'.

#include <string>

#include "models/result.hpp"

namespace bm::framework::detail {

Status check_window_label(const std::string& label);
Status check_event_name(const std::string& event);

}  // namespace bm::framework::detail
