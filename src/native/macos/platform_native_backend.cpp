#include "native/macos/platform_native_backend.hpp"

namespace bm::native::macos {

namespace {
const char* kUnavailable = "本机平台服务尚未接入";
}

nlohmann::json PlatformNativeBackend::ping() {
  return nlohmann::json{{"platform", "macos"}, {"version", "0.1.0-native"}};
}

Result<PermissionStatus> PlatformNativeBackend::check_permissions() {
  return make_error(kUnavailable);
}

Result<nlohmann::json> PlatformNativeBackend::request_permission(const std::string&) {
  return make_error(kUnavailable);
}

NativeDiagnostics PlatformNativeBackend::diagnostics(const std::filesystem::path& app_data_dir) {
  NativeDiagnostics d;
  d.platform = "macos";
  d.app_data_dir = app_data_dir.string();
  return d;
}

Result<std::vector<DisplayInfo>> PlatformNativeBackend::list_displays() {
  return make_error(kUnavailable);
}

Result<std::vector<std::uint8_t>> PlatformNativeBackend::capture_region(const Region&) {
  return make_error(kUnavailable);
}

Result<std::vector<OcrLine>> PlatformNativeBackend::recognize_text(
    const std::vector<std::uint8_t>&) {
  return make_error(kUnavailable);
}

Status PlatformNativeBackend::move_mouse(double, double) {
  return make_error(kUnavailable);
}

Status PlatformNativeBackend::scroll_mouse(std::int64_t delta) {
  if (delta == 0)
    return {};
  return make_error(kUnavailable);
}

Status PlatformNativeBackend::stop() {
  return {};
}

}  // namespace bm::native::macos
