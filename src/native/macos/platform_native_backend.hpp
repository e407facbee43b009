#pragma once

#include <memory>

#include "native/native_backend.hpp"
#include "native/system/system.hpp"

namespace bm::native::macos {

// The backend of this platform. It holds no state of its own: every operation goes straight to
// the system services it was given (the process's own by default).
class PlatformNativeBackend : public NativeBackend {
 public:
  PlatformNativeBackend();
  explicit PlatformNativeBackend(std::shared_ptr<system::System> system);

  nlohmann::json ping() override;
  Result<PermissionStatus> check_permissions() override;
  Result<nlohmann::json> request_permission(const std::string& kind) override;
  NativeDiagnostics diagnostics(const std::filesystem::path& app_data_dir) override;
  Result<std::vector<DisplayInfo>> list_displays() override;
  Result<std::vector<std::uint8_t>> capture_region(const Region& region) override;
  Result<std::vector<OcrLine>> recognize_text(const std::vector<std::uint8_t>& image) override;
  Status move_mouse(double x, double y) override;
  Status scroll_mouse(std::int64_t delta) override;
  Status stop() override;

 private:
  std::shared_ptr<system::System> system_;
};

}  // namespace bm::native::macos
