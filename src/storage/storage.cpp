#include "storage/storage.hpp"

#include <chrono>

#include "storage/sqlite.hpp"

namespace bm::storage {

namespace {
Error not_yet() {
  return make_error("not implemented yet");
}
}  // namespace

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

AppSettings normalize_settings(AppSettings settings) {
  return settings;
}

Storage::Storage(std::filesystem::path data_dir, std::unique_ptr<sqlite::Connection> conn)
    : data_dir_(std::move(data_dir)), conn_(std::move(conn)) {}

Storage::~Storage() = default;

Result<std::shared_ptr<Storage>> Storage::open(const std::filesystem::path&) {
  return not_yet();
}
Result<std::int64_t> Storage::create_task(const CaptureOptions&, const std::filesystem::path&,
                                          std::int64_t) {
  return not_yet();
}
Status Storage::update_task_status(std::int64_t, std::string_view) {
  return not_yet();
}
Status Storage::update_task_progress(std::int64_t, std::int64_t, std::int64_t) {
  return not_yet();
}
Status Storage::finish_task(std::int64_t, std::string_view, std::int64_t,
                            const std::optional<std::string>&) {
  return not_yet();
}
Result<std::optional<TaskRecord>> Storage::get_task(std::int64_t) {
  return not_yet();
}
Result<std::vector<TaskRecord>> Storage::list_tasks(std::int64_t) {
  return not_yet();
}
Result<std::size_t> Storage::mark_interrupted_tasks() {
  return not_yet();
}
Result<Preset> Storage::get_preset(std::optional<std::int64_t>) {
  return not_yet();
}
Result<std::vector<Preset>> Storage::list_presets() {
  return not_yet();
}
Result<Preset> Storage::save_preset(const PresetInput&) {
  return not_yet();
}
Result<AppSettings> Storage::get_settings() {
  return not_yet();
}
Result<AppSettings> Storage::save_settings(const AppSettings&) {
  return not_yet();
}

}  // namespace bm::storage
