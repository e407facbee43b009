/*
 * Dispatches the page's named commands. invoke looks the name up in a fixed table of bodies; each
 * body decodes its arguments from the JSON object, calls the store, the platform backend or the
 * capture orchestrator held in AppState, and answers compact JSON text or an error. Most bodies
 * answer on the calling thread, while the result-file commands and start_capture run on the
 * process's worker group and diagnostics runs on a detached thread of its own. call wraps invoke
 * with a mutex and a condition variable so that a caller can wait for the single reply. Output
 * files are read either whole or in line-aligned pieces checked as UTF-8.
 */
#include "commands/commands.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "capture/txt_order.hpp"
#include "capture/visible_region.hpp"
#include "export/export.hpp"
#include "models/json_reader.hpp"
#include "models/json_writer.hpp"
#include "unicode/unicode.hpp"

namespace bm::commands {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Error prefixes: find_task appends the id, and the read commands append the output path.
constexpr const char* kTaskNotFound = "未找到任务 ";
constexpr const char* kOutputMissing = "任务输出文件不存在：";
constexpr const char* kPermissionBusy =
    "采集进行中，无法刷新权限进程。请停止采集后再重新检查权限。";
constexpr const char* kPreviewDir = "screenshots";
constexpr const char* kPreviewFile = "region-preview.png";
// list_tasks and list_tasks_checked ask the store for at most this many rows.
constexpr std::int64_t kTaskListLimit = 100;
// The bounds of one ranged read: at least one character of up to 4 bytes, at most 16 MiB.
constexpr std::int64_t kMinRangeBytes = 4;
constexpr std::int64_t kMaxRangeBytes = 16 * 1024 * 1024;
constexpr const char* kAppLogEvent = "app:log";
constexpr std::size_t kMaxPresetName = 100;
constexpr const char* kPresetNameControl = "模板名称不能包含控制字符";
constexpr const char* kPresetNameTooLong = "模板名称不能超过 100 个字符";

// Paths written into answers: invalid UTF-8 becomes U+FFFD.
std::string path_text(const fs::path& p) {
  return unicode::utf8_lossy(p.native());
}

// Error text naming the key and the command, e.g. invalid args `taskId` for command `get_task`:
// followed by why.
Error decode_error(const char* key, const char* command, const std::string& why) {
  return make_error(std::string("invalid args `") + key + "` for command `" + command +
                    "`: " + why);
}

// Looks the key up through argument, then runs read on the node. A missing key keeps argument's
// own error, while a read failure is wrapped by decode_error with the key and the command.
template <class T, class Read>
Result<T> decode(const json& args, const char* key, const char* command, Read read) {
  auto value = argument(args, key, command);
  if (!value)
    return make_error(value.error());
  Result<T> decoded = read(**value);
  if (!decoded)
    return decode_error(key, command, decoded.error());
  return std::move(decoded).value();
}

Result<std::int64_t> decode_i64(const json& args, const char* key, const char* command) {
  return decode<std::int64_t>(args, key, command,
                              [](const json& v) { return read_i64(JsonNode::from(v)); });
}

Result<std::string> decode_text(const json& args, const char* key, const char* command) {
  return decode<std::string>(args, key, command,
                             [](const json& v) { return read_string(JsonNode::from(v)); });
}

// Passes an error through unchanged; otherwise serialises the value with to_json.
template <class T>
Result<std::string> as_json(Result<T> r) {
  if (!r)
    return make_error(r.error());
  return to_json(*r);
}

// A platform value as compact JSON text; invalid UTF-8 becomes U+FFFD instead of throwing.
std::string dump(const json& value) {
  // -1 means no indentation, false leaves non-ASCII unescaped, and replace swaps invalid UTF-8 for
  // U+FFFD.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string ok_answer() {
  return R"({"ok":true})";
}

// Task lookup shared by the three task commands.
Result<TaskRecord> find_task(const AppState& state, std::int64_t id) {
  // The store answers a Result of an optional: an error is a read failure, and an empty optional
  // is an unknown id, which becomes the not-found prefix followed by the id, e.g. 7.
  auto found = state.storage->get_task(id);
  if (!found)
    return make_error(found.error());
  if (!found->has_value())
    return make_error(kTaskNotFound + std::to_string(id));
  return std::move(**found);
}

// The whole file as UTF-8 text; any failure is reported by the caller in its own words.
bool read_utf8_file(const std::string& path, std::string& out) {
  // Only a regular file: the open of a FIFO with no writer would hold the UI thread.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return false;
  struct stat st;
  std::FILE* f = nullptr;
  // On success fdopen takes over the descriptor, so only this failure path closes fd itself; after
  // that, fclose closes both.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (f = ::fdopen(fd, "rb")) == nullptr) {
    ::close(fd);
    return false;
  }
  std::array<char, 65536> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0)
    out.append(buf.data(), n);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  // A read error and a file that is not UTF-8 both give false; out may already hold partial text
  // then.
  return !failed && unicode::is_valid_utf8(out);
}

// One piece of a ranged read: its text, the offset to ask for next, and the file's size when it
// was read.
struct Range {
  std::string text;
  std::uint64_t next_offset = 0;
  std::uint64_t size = 0;
};

std::string base64(const std::vector<std::uint8_t>& bytes) {
  // Each 3 input bytes become 4 characters, rounded up: 5 bytes reserve 4*((5+2)/3) = 8, and
  // resize keeps the count EVP_EncodeBlock returns.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Status write_whole_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr)
    return make_error(std::strerror(errno));
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // errno is saved before fclose can overwrite it; a close failure is reported only when the write
  // itself succeeded.
  int saved = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok)
    return make_error(std::strerror(saved));
  return {};
}

// Where a ranged read ends: after the last line feed of the bytes read, or, when they hold none
// (one very long line), at the last character boundary; at the end of the file, all of them.
std::size_t range_end(std::string_view bytes, bool at_end) {
  if (at_end || bytes.empty())
    return bytes.size();
  // Example: the bytes a, b, a line feed, c, d, not at the end, give 3, so c and d are read again
  // by the next call.
  if (auto nl = bytes.rfind('\n'); nl != std::string_view::npos)
    return nl + 1;
  // The last character's lead byte: the piece ends before it unless it is whole.
  const std::size_t end = bytes.size();
  std::size_t back = 0;
  // Steps back over up to three continuation bytes (top bits 10) to reach the lead byte.
  while (back < 3 && back < end &&
         (static_cast<unsigned char>(bytes[end - 1 - back]) & 0xC0) == 0x80)
    ++back;
  // Every byte is a continuation byte (three at most): the piece is returned whole, and the
  // caller's UTF-8 check refuses it.
  if (back == end)
    return end;
  const std::size_t lead = end - 1 - back;
  const auto c = static_cast<unsigned char>(bytes[lead]);
  // The lead byte gives the length: 0xF0 and up is 4, 0xE0 is 3, 0xC0 is 2, anything else 1.
  // Example: bytes ending E4 B8 give back 1, and lead E4 needs 3 bytes; lead+3 exceeds end, so the
  // piece ends before E4.
  const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return lead + length > end ? lead : end;
}

// Up to max_bytes of the file from offset, ended where range_end says; nothing when the file
// cannot be read or the bytes are not UTF-8 (an offset inside a character included).
std::optional<Range> read_utf8_range(const std::string& path, std::uint64_t offset,
                                     std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  Range range;
  range.size = static_cast<std::uint64_t>(st.st_size);
  // next_offset stays the offset that was given, e.g. offset 500 on a 300-byte file answers 500
  // and empty text.
  if (offset >= range.size) {
    range.next_offset = std::max(offset, range.size);
    return range;
  }
  // Asks for max_bytes or what is left of the file, whichever is smaller.
  std::string bytes(std::min<std::uint64_t>(max_bytes, range.size - offset), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    // pread reads at an absolute position, so a short read continues where it stopped. EINTR
    // retries, and 0 ends early, e.g. when the file is now shorter than fstat said.
    ssize_t n =
        ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::nullopt;
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  const bool at_end = offset + got >= range.size;
  bytes.resize(range_end(bytes, at_end));
  if (!unicode::is_valid_utf8(bytes))
    return std::nullopt;
  range.next_offset = offset + bytes.size();
  range.text = std::move(bytes);
  return range;
}

// --- The bodies, one per command. Each gets the decoded arguments and answers JSON text. ---

using Body = std::function<Result<std::string>(const AppState&, Host&, const json&)>;

Result<std::string> get_task(const AppState& s, Host&, const json& args) {
  auto id = decode_i64(args, "taskId", "get_task");
  if (!id)
    return make_error(id.error());
  return as_json(find_task(s, *id));
}

Result<std::string> list_tasks(const AppState& s, Host&, const json&) {
  return as_json(s.storage->list_tasks(kTaskListLimit));
}

// The rows that could not be read, as [{"error", "id"}].
void write_unreadable(JsonWriter& w, const std::vector<storage::UnreadableRow>& rows) {
  w.key("unreadable");
  w.begin_array();
  for (const auto& row : rows) {
    w.begin_object();
    w.member("error", row.error);
    w.member("id", row.id);
    w.end_object();
  }
  w.end_array();
}

Result<std::string> list_tasks_checked(const AppState& s, Host&, const json&) {
  auto listed = s.storage->list_tasks_checked(kTaskListLimit);
  if (!listed)
    return make_error(listed.error());
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("tasks");
  write_value(w, listed->rows);
  write_unreadable(w, listed->unreadable);
  w.end_object();
  return out;
}

Result<std::string> read_task_output(const AppState& s, Host&, const json& args) {
  auto id = decode_i64(args, "taskId", "read_task_output");
  if (!id)
    return make_error(id.error());
  auto task = find_task(s, *id);
  if (!task)
    return make_error(task.error());
  std::string text;
  // The whole file goes into one answer; a missing, non-regular or non-UTF-8 file all give the
  // same missing-output error with its path.
  if (!read_utf8_file(task->output_path, text))
    return make_error(kOutputMissing + task->output_path);
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.member("path", task->output_path);
  w.member("text", text);
  w.end_object();
  return out;
}

Result<std::string> read_task_output_range(const AppState& s, Host&, const json& args) {
  const char* command = "read_task_output_range";
  auto id = decode_i64(args, "taskId", command);
  if (!id)
    return make_error(id.error());
  auto offset = decode_i64(args, "offset", command);
  if (!offset)
    return make_error(offset.error());
  auto max_bytes = decode_i64(args, "maxBytes", command);
  if (!max_bytes)
    return make_error(max_bytes.error());
  // Checked before the task lookup, so bad values never reach the store. maxBytes 2 is refused,
  // while 4 always holds one whole UTF-8 character.
  if (*offset < 0)
    return make_error("读取位置无效：" + std::to_string(*offset));
  if (*max_bytes < kMinRangeBytes || *max_bytes > kMaxRangeBytes)
    return make_error("读取长度无效（" + std::to_string(kMinRangeBytes) + " 到 " +
                      std::to_string(kMaxRangeBytes) + " 字节）：" + std::to_string(*max_bytes));
  auto task = find_task(s, *id);
  if (!task)
    return make_error(task.error());
  auto chunk = read_utf8_range(task->output_path, static_cast<std::uint64_t>(*offset),
                               static_cast<std::size_t>(*max_bytes));
  // A file that cannot be read, is not regular, or is not UTF-8 at the offset all give this one
  // error.
  if (!chunk)
    return make_error(kOutputMissing + task->output_path);
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  // The caller passes nextOffset back as offset for the following piece; size lets it tell when it
  // has read everything.
  w.member("nextOffset", chunk->next_offset);
  w.member("path", task->output_path);
  w.member("size", chunk->size);
  w.member("text", chunk->text);
  w.end_object();
  return out;
}

Result<std::string> re_export_task(const AppState& s, Host&, const json& args) {
  auto id = decode_i64(args, "taskId", "re_export_task");
  if (!id)
    return make_error(id.error());
  auto format = decode_text(args, "format", "re_export_task");
  if (!format)
    return make_error(format.error());
  auto task = find_task(s, *id);
  if (!task)
    return make_error(task.error());
  // An "up" TXT that its run could not put in order (a full disk) is put in order first, so
  // the result does not copy the wrong order; a run still going keeps its file as it is.
  if (task->status != status::kRunning && task->status != status::kPaused) {
    // order_txt gets the store and the task id along with the file path; its error stops the
    // export.
    if (auto ordered = capture::order_txt(*s.storage, task->id, task->output_path); !ordered)
      return make_error(ordered.error());
  }
  // re_export_from_txt counts lines for txt, writes a .md beside the TXT for markdown, and writes
  // a .json for any other format text.
  auto done = export_::re_export_from_txt(fs::path(task->output_path), *format);
  if (!done)
    return make_error(done.error());
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.member("lineCount", done->line_count);
  w.member("outputPath", path_text(done->path));
  w.end_object();
  return out;
}

Result<std::string> capture_region_snapshot(const AppState& s, Host&, const json& args) {
  auto region = decode<Region>(args, "region", "capture_region_snapshot",
                               [](const json& v) { return read_region(v); });
  if (!region)
    return make_error(region.error());
  auto displays = s.native->list_displays();
  if (!displays)
    return make_error(displays.error());
  // The region is first clipped to what the displays show, so the snapshot is of the visible part;
  // a region off every display fails here.
  auto visible = capture::visible_region(*region, *displays);
  if (!visible)
    return make_error(visible.error());
  auto png = s.native->capture_region(*visible);
  if (!png)
    return make_error(png.error());
  // The preview goes to one fixed file under the data directory, replaced by each snapshot, and
  // the PNG also comes back inline as a data URL.
  fs::path dir = s.data_dir / kPreviewDir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return make_error(ec.message());
  fs::path file = dir / kPreviewFile;
  auto written = write_whole_file(file, *png);
  if (!written)
    return make_error(written.error());
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.member("path", path_text(file));
  w.member("preview", "data:image/png;base64," + base64(*png));
  w.end_object();
  return out;
}

Result<std::string> check_permissions(const AppState& s, Host&, const json&) {
  // Decided on the flag as read under the lock; no platform call is made while holding it.
  bool running = s.orchestrator->is_running();
  // request_permission refuses its fresh call outright during a capture; here the non-fresh check
  // answers instead.
  return as_json(running ? s.native->check_permissions() : s.native->check_permissions_fresh());
}

Result<std::string> request_permission(const AppState& s, Host&, const json& args) {
  auto kind = decode_text(args, "kind", "request_permission");
  if (!kind)
    return make_error(kind.error());
  // Refused with kPermissionBusy before any platform call is made.
  if (s.orchestrator->is_running())
    return make_error(kPermissionBusy);
  auto answer = s.native->request_permission_fresh(*kind);
  if (!answer)
    return make_error(answer.error());
  return dump(*answer);
}

Result<std::string> pause_capture(const AppState& s, Host& host, const json&) {
  // pause and resume take the store and the host, which is the capture's event sink; an error from
  // either is the answer, otherwise {"ok":true}.
  auto done = s.orchestrator->pause(*s.storage, host);
  if (!done)
    return make_error(done.error());
  return ok_answer();
}

Result<std::string> resume_capture(const AppState& s, Host& host, const json&) {
  auto done = s.orchestrator->resume(*s.storage, host);
  if (!done)
    return make_error(done.error());
  return ok_answer();
}

Result<std::string> cancel_capture(const AppState& s, Host&, const json&) {
  // Only asks the run to stop and answers at once; the run ends on its worker, and its own reply
  // comes from start_capture's job.
  s.orchestrator->request_cancel();
  return ok_answer();
}

Result<std::string> list_displays(const AppState& s, Host&, const json&) {
  return as_json(s.native->list_displays());
}

// A preset name, trimmed as the store trims it: a control character (a NUL would cut it short
// wherever it is shown) or more than kMaxPresetName characters is refused.
Status check_preset_name(std::string_view raw) {
  std::string_view name = unicode::trim_white_space(raw);
  std::size_t characters = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // c1 spots a C1 control character (U+0080 to U+009F), which is encoded as C2 followed by 80 to
    // 9F.
    const bool c1 = c == 0xc2 && i + 1 < name.size() &&
                    static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(name[i + 1]) <= 0x9f;
    if (c < 0x20 || c == 0x7f || c1)
      return make_error(kPresetNameControl);
    // Characters are counted by their lead bytes, so 100 CJK characters taking 300 bytes pass the
    // limit.
    if ((c & 0xc0) != 0x80)
      ++characters;
  }
  if (characters > kMaxPresetName)
    return make_error(kPresetNameTooLong);
  return {};
}

Result<std::string> save_preset(const AppState& s, Host&, const json& args) {
  auto input = decode<PresetInput>(args, "preset", "save_preset",
                                   [](const json& v) { return read_preset_input(v); });
  if (!input)
    return make_error(input.error());
  if (auto checked = check_preset_name(input->name); !checked)
    return make_error(checked.error());
  return as_json(s.storage->save_preset(*input));
}

Result<std::string> list_presets(const AppState& s, Host&, const json&) {
  return as_json(s.storage->list_presets());
}

Result<std::string> list_presets_checked(const AppState& s, Host&, const json&) {
  auto listed = s.storage->list_presets_checked();
  if (!listed)
    return make_error(listed.error());
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("presets");
  write_value(w, listed->rows);
  write_unreadable(w, listed->unreadable);
  w.end_object();
  return out;
}

Result<std::string> get_settings(const AppState& s, Host& host, const json&) {
  auto reading = s.storage->read_settings();
  if (!reading)
    return make_error(reading.error());
  // An unreadable settings record is not an error: the defaults are answered, and the reason is
  // sent as an app:log event whose payload is a JSON string. The emit's own result is ignored.
  if (reading->unreadable) {
    std::string line = "设置无法读取，已使用默认设置：" + *reading->unreadable;
    std::string payload;
    append_json_string(payload, line);
    (void)host.emit(kAppLogEvent, payload);
  }
  return to_json(reading->settings);
}

Result<std::string> save_settings(const AppState& s, Host&, const json& args) {
  auto settings = decode<AppSettings>(args, "settings", "save_settings",
                                      [](const json& v) { return read_app_settings(v); });
  if (!settings)
    return make_error(settings.error());
  return as_json(s.storage->save_settings(*settings));
}

Result<std::string> native_backend_ping(const AppState& s, Host&, const json&) {
  return dump(s.native->ping());
}

// Built once on first use as a function-local static; the keys are string_views of literals, so
// they live as long as the map.
const std::unordered_map<std::string_view, Body>& table() {
  static const std::unordered_map<std::string_view, Body> t = {
      {"get_task", get_task},
      {"list_tasks", list_tasks},
      {"list_tasks_checked", list_tasks_checked},
      {"read_task_output", read_task_output},
      {"read_task_output_range", read_task_output_range},
      {"re_export_task", re_export_task},
      {"capture_region_snapshot", capture_region_snapshot},
      {"check_permissions", check_permissions},
      {"request_permission", request_permission},
      {"pause_capture", pause_capture},
      {"resume_capture", resume_capture},
      {"cancel_capture", cancel_capture},
      {"list_displays", list_displays},
      {"save_preset", save_preset},
      {"list_presets", list_presets},
      {"list_presets_checked", list_presets_checked},
      {"get_settings", get_settings},
      {"save_settings", save_settings},
      {"native_backend_ping", native_backend_ping},
  };
  return t;
}

constexpr const char* kStartCapture = "start_capture";
constexpr const char* kDiagnostics = "get_native_diagnostics";

// The commands whose file work can take long on a large result: they run on the process's
// workers, as a capture does, and the UI thread goes on answering meanwhile.
bool runs_on_workers(std::string_view name) {
  return name == "read_task_output" || name == "read_task_output_range" || name == "re_export_task";
}

}  // namespace

// Only an object can hold the key; any other JSON, e.g. null or an array, gives the same
// missing-key error as an absent key.
Result<const json*> argument(const json& args, const char* key, const char* command) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end())
      return &*it;
  }
  return decode_error(key, command, std::string("missing required key ") + key);
}

bool is_command(std::string_view name) {
  return name == kStartCapture || name == kDiagnostics || table().count(name) != 0;
}

CommandLayer::CommandLayer(std::shared_ptr<Host> host)
    : host_(std::move(host)), runs_(workers::process_pool()) {}

bool CommandLayer::invoke(const std::shared_ptr<const AppState>& state, const std::string& name,
                          const json& args, Reply reply) {
  if (name == kStartCapture) {
    start_capture(state, args, std::move(reply));
    return true;
  }
  if (name == kDiagnostics) {
    diagnostics(state, std::move(reply));
    return true;
  }
  auto it = table().find(name);
  if (it == table().end())
    return false;
  if (runs_on_workers(name)) {
    // The job captures copies of the state, host, body and args so they outlive this call. Any
    // exception becomes an error answer, so reply is still called.
    runs_.spawn([state, host = host_, body = it->second, args, reply = std::move(reply)] {
      Result<std::string> answer = make_error("blocking task ended without a result");
      try {
        answer = body(*state, *host, args);
      } catch (const std::exception& e) {
        answer = make_error(std::string("blocking task failed: ") + e.what());
      } catch (...) {
        answer = make_error("blocking task failed");
      }
      reply(std::move(answer));
    });
    return true;
  }
  reply(it->second(*state, *host_, args));
  return true;
}

Result<std::string> CommandLayer::call(const std::shared_ptr<const AppState>& state,
                                       const std::string& name, const json& args) {
  std::optional<Result<std::string>> answer;
  std::mutex mu;
  std::condition_variable cv;
  // The reply may come from another thread; it stores the answer under mu and wakes the waiter.
  bool known = invoke(state, name, args, [&](Result<std::string> r) {
    std::lock_guard lock(mu);
    answer.emplace(std::move(r));
    cv.notify_all();
  });
  // An unknown name never replies, so the call must return before waiting.
  if (!known)
    return make_error("command " + name + " not found");
  std::unique_lock lock(mu);
  // Waits on a predicate, so a reply already made on this same thread inside invoke is seen at
  // once.
  cv.wait(lock, [&] { return answer.has_value(); });
  return std::move(*answer);
}

// On a thread of its own, neither on the UI thread nor on the workers, which a capture's
// recognition may keep busy; the report itself is bounded in time.
void CommandLayer::diagnostics(const std::shared_ptr<const AppState>& state, Reply reply) {
  // The reply is shared so that both the thread and the catch can still reach it after it is
  // captured by the lambda.
  auto answer = std::make_shared<Reply>(std::move(reply));
  try {
    // The thread holds its own reference to the backend and a copy of the directory, so it does
    // not need the state to outlive it.
    std::thread([native = state->native, dir = state->data_dir, answer] {
      (*answer)(to_json(native->diagnostics(dir)));
    }).detach();
  } catch (const std::system_error& e) {
    (*answer)(make_error(std::string("无法开始诊断：") + e.what()));
  }
}

void CommandLayer::start_capture(const std::shared_ptr<const AppState>& state, const json& args,
                                 Reply reply) {
  // A bad options argument replies at once, on the calling thread, without using the pool.
  auto options = decode<CaptureOptions>(args, "options", kStartCapture,
                                        [](const json& v) { return read_capture_options(v); });
  if (!options) {
    reply(make_error(options.error()));
    return;
  }
  // The run keeps its own references to the three services for as long as it lasts.
  auto storage = state->storage;
  auto native = state->native;
  auto orchestrator = state->orchestrator;
  auto host = host_;
  runs_.spawn([storage, native, orchestrator, host, options = std::move(*options),
               reply = std::move(reply)]() mutable {
    Result<std::string> answer = make_error("blocking task ended without a result");
    try {
      auto run = orchestrator->run(*host, *storage, *native, std::move(options));
      if (run) {
        std::string out;
        JsonWriter w(out);
        w.begin_object();
        w.member("outputPath", path_text(run->txt_path));
        w.member("taskId", run->task_id);
        w.end_object();
        answer = std::move(out);
      } else {
        answer = make_error(run.error());
      }
    } catch (const std::exception& e) {
      answer = make_error(std::string("blocking task failed: ") + e.what());
    } catch (...) {
      answer = make_error("blocking task failed");
    }
    reply(std::move(answer));
  });
}

}  // namespace bm::commands
