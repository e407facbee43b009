#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/records.hpp"
#include "models/result.hpp"

namespace bm::native {

// Permission kinds accepted by the request operations.
inline constexpr const char* kScreenRecording = "screenRecording";
inline constexpr const char* kAccessibility = "accessibility";
inline constexpr const char* kGranted = "granted";
inline constexpr const char* kDenied = "denied";

// The one way the core reaches the operating system. Every operation is synchronous and safe to
// call from several threads at once; none throws.
class NativeBackend {
 public:
  virtual ~NativeBackend() = default;

  virtual nlohmann::json ping() = 0;
  virtual Result<PermissionStatus> check_permissions() = 0;
  virtual Result<PermissionStatus> check_permissions_fresh() { return check_permissions(); }
  virtual Result<nlohmann::json> request_permission(const std::string& kind) = 0;
  virtual Result<nlohmann::json> request_permission_fresh(const std::string& kind) {
    return request_permission(kind);
  }
  virtual NativeDiagnostics diagnostics(const std::filesystem::path& app_data_dir) = 0;
  virtual Result<std::vector<DisplayInfo>> list_displays() = 0;
  // PNG bytes of what the screen shows inside the region (points), at the best resolution.
  virtual Result<std::vector<std::uint8_t>> capture_region(const Region& region) = 0;
  // Lines found in an encoded image, boxes in its pixels, origin top-left.
  virtual Result<std::vector<OcrLine>> recognize_text(const std::vector<std::uint8_t>& image) = 0;
  virtual Status move_mouse(double x, double y) = 0;
  // Positive deltas scroll towards the top of the content, negative towards the bottom.
  virtual Status scroll_mouse(std::int64_t delta) = 0;
  virtual Status stop() = 0;
};

}  // namespace bm::native
