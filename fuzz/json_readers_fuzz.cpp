// Feeds arbitrary bytes to both reader entry points: the settings text and a parsed argument.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "models/json_reader.hpp"
#include "models/json_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto settings = bm::parse_app_settings(text);
  if (settings.ok()) {
    // Whatever reads must write back to a text that reads to the same record.
    auto again = bm::parse_app_settings(bm::to_json(*settings));
    bool nan_region =
        settings->last_region && (settings->last_region->x != settings->last_region->x ||
                                  settings->last_region->y != settings->last_region->y);
    if (!nan_region && (!again.ok() || !(*again == *settings)))
      std::abort();
  } else if (settings.error().empty()) {
    std::abort();
  }
  (void)bm::parse_region(text);

  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) {
    for (auto r : {bm::read_region(parsed).ok(), bm::read_capture_options(parsed).ok(),
                   bm::read_preset_input(parsed).ok(), bm::read_app_settings(parsed).ok()}) {
      (void)r;
    }
    auto options = bm::read_capture_options(parsed);
    if (!options.ok() && options.error().empty())
      std::abort();
  }
  return 0;
}
