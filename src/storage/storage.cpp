/*
 * Keeps capture tasks, presets, app settings and per-task text-order state in one SQLite database
 * inside a data directory. Storage::open creates the directories, opens and configures the
 * connection, applies the schema and seeds the built-in presets; the methods after it use the
 * connection inside with_lock on mutex_, and readable_presets relies on its callers to hold that
 * lock. The helpers in the anonymous namespace prepare a statement, bind arguments to ?1, ?2, … in
 * order and step it, turning rows into records through map functions that read columns by name
 * with RowReader. Listing queries set aside rows that fail to map instead of failing, and preset
 * numbers and settings are bounded both when saved and when read.
 */
#include "storage/storage.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "models/json_reader.hpp"
#include "models/json_writer.hpp"
#include "storage/sqlite.hpp"
#include "unicode/unicode.hpp"

namespace bm::storage {

namespace {

// Runs on every open, so each statement must be repeatable: IF NOT EXISTS makes later runs leave
// existing tables, rows and indexes as they are.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at INTEGER NOT NULL,
  completed_at INTEGER,
  status TEXT NOT NULL,
  app_label TEXT,
  region_x INTEGER NOT NULL,
  region_y INTEGER NOT NULL,
  region_w INTEGER NOT NULL,
  region_h INTEGER NOT NULL,
  display_id TEXT,
  direction TEXT NOT NULL,
  frame_count INTEGER DEFAULT 0,
  line_count INTEGER DEFAULT 0,
  elapsed_ms INTEGER,
  output_path TEXT NOT NULL,
  preset_id INTEGER REFERENCES presets(id),
  error_message TEXT
);
CREATE TABLE IF NOT EXISTS presets (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  overlap_px INTEGER DEFAULT 80,
  render_delay_ms INTEGER DEFAULT 800,
  row_merge_threshold INTEGER DEFAULT 15,
  confidence_threshold REAL DEFAULT 0.5,
  scroll_chunk INTEGER DEFAULT 5,
  max_empty_frames INTEGER DEFAULT 5,
  is_builtin INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS txt_order (
  task_id INTEGER PRIMARY KEY REFERENCES tasks(id),
  state TEXT NOT NULL,
  digest TEXT
);
CREATE INDEX IF NOT EXISTS idx_tasks_created_at ON tasks(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status);
)sql";

// OR IGNORE relies on the UNIQUE name, so a preset that already has a built-in's name keeps its
// stored numbers and flag; is_builtin is always 1 here.
constexpr const char* kInsertBuiltinPreset =
    "INSERT OR IGNORE INTO presets (name, overlap_px, render_delay_ms, row_merge_threshold, "
    "confidence_threshold, scroll_chunk, max_empty_frames, is_builtin) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1)";

// The status is always 'running' at creation; the ten binds must follow create_task's argument
// order (?1 created_at … ?10 preset_id).
constexpr const char* kInsertTask =
    "INSERT INTO tasks (created_at, status, app_label, region_x, region_y, region_w, region_h, "
    "display_id, direction, output_path, preset_id) "
    "VALUES (?1, 'running', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// Saving under an existing name overwrites its numbers and sets is_builtin to 0, so a built-in
// saved again becomes a user preset, and kInsertBuiltinPreset then skips that name.
constexpr const char* kUpsertPreset =
    "INSERT INTO presets (name, overlap_px, render_delay_ms, row_merge_threshold, "
    "confidence_threshold, scroll_chunk, max_empty_frames, is_builtin) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0) "
    "ON CONFLICT(name) DO UPDATE SET overlap_px = excluded.overlap_px, "
    "render_delay_ms = excluded.render_delay_ms, "
    "row_merge_threshold = excluded.row_merge_threshold, "
    "confidence_threshold = excluded.confidence_threshold, "
    "scroll_chunk = excluded.scroll_chunk, max_empty_frames = excluded.max_empty_frames, "
    "is_builtin = 0";

// Built-in presets come first, then the rest by id; get_preset takes the first readable row of
// this order as the default.
constexpr const char* kPresetOrder = "SELECT * FROM presets ORDER BY is_builtin DESC, id ASC";

// The error text given by mark_interrupted_tasks when its cause function yields nothing.
constexpr const char* kInterruptedMessage =
    "任务在完成前被中断。如果已经识别到文本，部分 TXT 输出已保留。";
constexpr const char* kPresetNotFound = "未找到采集模板";
constexpr const char* kPresetNameEmpty = "模板名称不能为空";
constexpr const char* kDefaultShortcut = "CommandOrControl+Shift+A";

// One row of kBuiltinPresets, in the same order as the ?2…?7 binds of kInsertBuiltinPreset;
// is_builtin is not a field because that insert always writes 1.
struct BuiltinPreset {
  const char* name;
  std::int64_t overlap_px;
  std::int64_t render_delay_ms;
  std::int64_t row_merge_threshold;
  double confidence_threshold;
  std::int64_t scroll_chunk;
  std::int64_t max_empty_frames;
};

// Every value here already lies inside the ranges of bounded, and these rows are inserted without
// passing through it.
constexpr BuiltinPreset kBuiltinPresets[] = {
    {"微信聊天记录面板", 80, 800, 15, 0.5, 5, 5},
    {"飞书对话", 90, 900, 15, 0.5, 5, 5},
    {"Telegram 桌面版", 80, 700, 14, 0.5, 5, 5},
    {"网页长文", 120, 600, 18, 0.5, 5, 5},
};

// The text of an OS error, with its number ("File exists (os error 17)").
Error os_error(int err) {
  return make_error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

// False when stat fails for any reason (missing path, no permission) as well as for a path that
// exists but is not a directory.
bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p: an existing directory is fine; anything else in the way is an error.
Status create_dir_all(const std::filesystem::path& dir) {
  // An empty path (the parent of a bare relative name) counts as done, which ends the recursion
  // below.
  if (dir.empty() || is_dir(dir.string())) {
    return {};
  }
  // The mode is reduced by the process umask as usual for mkdir.
  if (::mkdir(dir.c_str(), 0777) == 0) {
    return {};
  }
  // errno is copied at once because the is_dir calls below may overwrite it.
  int err = errno;
  // ENOENT means a parent is missing: the parents are created first and mkdir is tried once more.
  // The parent_path() != dir check stops at a root, whose parent is itself.
  if (err == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto s = create_dir_all(dir.parent_path()); !s.ok()) {
      return s;
    }
    if (::mkdir(dir.c_str(), 0777) == 0) {
      return {};
    }
    err = errno;
  }
  // Also accepts a directory that appeared between the checks, e.g. one made by another process; a
  // file in the way still reports the saved errno.
  if (is_dir(dir.string())) {
    return {};
  }
  return os_error(err);
}

// Rounded half away from zero, saturated to the 64-bit range; not a number gives 0.
std::int64_t round_coordinate(double v) {
  if (std::isnan(v)) {
    return 0;
  }
  double r = std::round(v);
  // 9223372036854775808.0 is 2^63, one past the int64 maximum, so anything at or above it would
  // overflow the cast.
  if (r >= 9223372036854775808.0) {
    return std::numeric_limits<std::int64_t>::max();
  }
  // -2^63 itself is a valid int64, hence < rather than <=.
  if (r < -9223372036854775808.0) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(r);
}

// Assumes lo <= hi; every call in this file passes constant bounds in that order.
std::int64_t clamp(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// A preset's numbers within their bounds, for a Preset or a PresetInput. The lower bound of the
// confidence comes first, so a value that is not a number becomes 0.
template <class P>
P bounded(P p) {
  // E.g. overlap_px 1500 becomes 1000, row_merge_threshold 0 becomes 1, confidence 1.7 becomes
  // 1.0.
  p.overlap_px = clamp(p.overlap_px, 0, 1000);
  p.render_delay_ms = clamp(p.render_delay_ms, 0, 10000);
  p.row_merge_threshold = clamp(p.row_merge_threshold, 1, 200);
  // std::fmax returns its other argument when one is NaN, which is why the 0.0 bound is applied
  // before the 1.0 one.
  p.confidence_threshold = std::fmin(std::fmax(p.confidence_threshold, 0.0), 1.0);
  p.scroll_chunk = clamp(p.scroll_chunk, 1, 100);
  p.max_empty_frames = clamp(p.max_empty_frames, 1, 100);
  return p;
}

// Chains the reads of one row: the first failure is kept and the later reads are skipped.
class RowReader {
 public:
  // Holds a reference, so the statement must outlive the reader and stay on the row being read.
  explicit RowReader(const sqlite::Statement& st) : st_(st) {}

  template <class T>
  void read(std::string_view name, T& out) {
    // After the first failure the later reads leave their targets untouched.
    if (error_) {
      return;
    }
    auto v = get<T>(name);
    if (!v.ok()) {
      // The failure is rewrapped as this reader's Error, and out keeps its previous value.
      error_ = make_error(v.error());
      return;
    }
    out = std::move(*v);
  }

  // Returned by reference so the mapping functions can move the stored error out.
  std::optional<Error>& error() { return error_; }

 private:
  template <class T>
  Result<T> get(std::string_view name) {
    // Chooses the typed getter from the target's type at compile time; the static_assert turns any
    // other target type into a build error.
    if constexpr (std::is_same_v<T, std::int64_t>) {
      return st_.get_i64(name);
    } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
      return st_.get_opt_i64(name);
    } else if constexpr (std::is_same_v<T, double>) {
      return st_.get_f64(name);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return st_.get_text(name);
    } else {
      static_assert(std::is_same_v<T, std::optional<std::string>>);
      return st_.get_opt_text(name);
    }
  }

  const sqlite::Statement& st_;
  std::optional<Error> error_;
};

// Columns are read by name, so the column order of SELECT * does not matter; on the first failed
// read the partly filled record is dropped and that read's error is returned.
Result<TaskRecord> map_task_row(const sqlite::Statement& st) {
  TaskRecord t;
  RowReader r(st);
  r.read("id", t.id);
  r.read("created_at", t.created_at);
  r.read("completed_at", t.completed_at);
  r.read("status", t.status);
  r.read("app_label", t.app_label);
  r.read("region_x", t.region_x);
  r.read("region_y", t.region_y);
  r.read("region_w", t.region_w);
  r.read("region_h", t.region_h);
  r.read("display_id", t.display_id);
  r.read("direction", t.direction);
  r.read("frame_count", t.frame_count);
  r.read("line_count", t.line_count);
  r.read("elapsed_ms", t.elapsed_ms);
  r.read("output_path", t.output_path);
  r.read("preset_id", t.preset_id);
  r.read("error_message", t.error_message);
  if (r.error()) {
    return std::move(*r.error());
  }
  return t;
}

Result<Preset> map_preset_row(const sqlite::Statement& st) {
  Preset p;
  std::int64_t is_builtin = 0;
  RowReader r(st);
  // Read into a local because the stored integer is turned into a bool after every read has
  // succeeded.
  r.read("is_builtin", is_builtin);
  r.read("id", p.id);
  r.read("name", p.name);
  r.read("overlap_px", p.overlap_px);
  r.read("render_delay_ms", p.render_delay_ms);
  r.read("row_merge_threshold", p.row_merge_threshold);
  r.read("confidence_threshold", p.confidence_threshold);
  r.read("scroll_chunk", p.scroll_chunk);
  r.read("max_empty_frames", p.max_empty_frames);
  if (r.error()) {
    return std::move(*r.error());
  }
  // Only exactly 1 counts as built-in; a stored 2 reads as false.
  p.is_builtin = is_builtin == 1;
  // A row edited outside the store is read within the bounds a save keeps.
  return bounded(std::move(p));
}

// Binds values to ?1, ?2, ... in order; stops at the first failure.
template <class... Args>
Status bind_all(sqlite::Statement& st, const Args&... args) {
  // The index advances for every argument even after a failure, so each value keeps its own
  // position; the first failing bind's status is returned.
  Status status;
  int index = 0;
  auto one = [&](const auto& v) {
    ++index;
    if (status.ok()) {
      status = st.bind(index, v);
    }
  };
  (one(args), ...);
  (void)one;
  return status;
}

// Prepares sql, binds args and runs it to its end.
template <class... Args>
Status run(sqlite::Connection& conn, std::string_view sql, const Args&... args) {
  // Prepare and step failures carry the connection's message text.
  auto st = conn.prepare(sql);
  if (!st.ok()) {
    return make_error(st.error());
  }
  if (auto s = bind_all(*st, args...); !s.ok()) {
    return s;
  }
  return st->execute();
}

// Prepares sql, binds args and hands every row it yields to on_row, stopping at its error.
template <class OnRow, class... Args>
Status each_row(sqlite::Connection& conn, std::string_view sql, OnRow on_row, const Args&... args) {
  auto st = conn.prepare(sql);
  if (!st.ok()) {
    return make_error(st.error());
  }
  if (auto s = bind_all(*st, args...); !s.ok()) {
    return s;
  }
  // Stepping stops at the first step error, at the end of the rows, or at the first non-ok status
  // from on_row.
  for (;;) {
    auto row = st->step();
    if (!row.ok()) {
      return make_error(row.error());
    }
    if (!*row) {
      return {};
    }
    if (auto s = on_row(*st); !s.ok()) {
      return s;
    }
  }
}

// Prepares sql, binds args and maps every row it yields.
template <class T, class Map, class... Args>
Result<std::vector<T>> query_all(sqlite::Connection& conn, std::string_view sql, Map map,
                                 const Args&... args) {
  // One row that fails to map fails the whole query and the rows collected so far are dropped.
  std::vector<T> rows;
  auto s = each_row(
      conn, sql,
      [&](sqlite::Statement& st) -> Status {
        auto mapped = map(st);
        if (!mapped.ok()) {
          return make_error(mapped.error());
        }
        rows.push_back(std::move(*mapped));
        return {};
      },
      args...);
  if (!s.ok()) {
    return make_error(s.error());
  }
  return rows;
}

// Like query_all, but a row that fails to map is set aside with its id (column "id") instead of
// failing the list.
template <class T, class Map, class... Args>
Result<Listing<T>> query_readable(sqlite::Connection& conn, std::string_view sql, Map map,
                                  const Args&... args) {
  // Only prepare, bind and step errors fail the listing; a mapping failure adds an UnreadableRow
  // and the scan goes on.
  Listing<T> listing;
  auto s = each_row(
      conn, sql,
      [&](sqlite::Statement& st) -> Status {
        auto mapped = map(st);
        if (mapped.ok()) {
          listing.rows.push_back(std::move(*mapped));
          return {};
        }
        // The id is read again on its own because the mapped record is lost; when even "id" cannot
        // be read the row is recorded with id 0.
        auto id = st.get_i64("id");
        listing.unreadable.push_back(UnreadableRow{id.ok() ? *id : 0, mapped.error()});
        return {};
      },
      args...);
  if (!s.ok()) {
    return make_error(s.error());
  }
  return listing;
}

// The first row only, or nothing.
template <class T, class Map, class... Args>
Result<std::optional<T>> query_first(sqlite::Connection& conn, std::string_view sql, Map map,
                                     const Args&... args) {
  // Steps only once, so any further rows are never read; the statement is released when st goes
  // out of scope.
  auto st = conn.prepare(sql);
  if (!st.ok()) {
    return make_error(st.error());
  }
  if (auto s = bind_all(*st, args...); !s.ok()) {
    return make_error(s.error());
  }
  auto row = st->step();
  if (!row.ok()) {
    return make_error(row.error());
  }
  if (!*row) {
    return std::optional<T>();
  }
  auto mapped = map(*st);
  if (!mapped.ok()) {
    return make_error(mapped.error());
  }
  return std::optional<T>(std::move(*mapped));
}

Status set_foreign_keys(sqlite::Connection& conn) {
  int enabled = 0;
  // Checks the state SQLite reports through enabled as well as the return code, since the call can
  // succeed while leaving foreign keys off.
  int rc = sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled);
  if (rc != SQLITE_OK) {
    return make_error(conn.error_message());
  }
  if (enabled != 1) {
    return make_error("foreign keys could not be enabled");
  }
  return {};
}

// The four built-in presets, each unless a preset of its name exists; stops at the first failure.
Status insert_builtin_presets(sqlite::Connection& conn) {
  // Rows already inserted before a failure stay in the database.
  for (const BuiltinPreset& p : kBuiltinPresets) {
    if (auto s = run(conn, kInsertBuiltinPreset, std::string_view(p.name), p.overlap_px,
                     p.render_delay_ms, p.row_merge_threshold, p.confidence_threshold,
                     p.scroll_chunk, p.max_empty_frames);
        !s.ok()) {
      return s;
    }
  }
  return {};
}

}  // namespace

// Milliseconds since the system clock's epoch; the same unit is stored in created_at and
// completed_at.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// E.g. direction "left" becomes "up", max_frames -3 becomes 0, a shortcut of only spaces becomes
// kDefaultShortcut.
AppSettings normalize_settings(AppSettings settings) {
  if (settings.default_direction != "down") {
    settings.default_direction = "up";
  }
  if (settings.max_frames <= 0) {
    settings.max_frames = 0;
  }
  settings.scroll_units = clamp(settings.scroll_units, 0, kMaxScrollUnits);
  settings.capture_shortcut = std::string(unicode::trim_white_space(settings.capture_shortcut));
  if (settings.capture_shortcut.empty()) {
    settings.capture_shortcut = kDefaultShortcut;
  }
  return settings;
}

Storage::Storage(std::filesystem::path data_dir, std::unique_ptr<sqlite::Connection> conn)
    : data_dir_(std::move(data_dir)), conn_(std::move(conn)) {}

Storage::~Storage() = default;

Result<std::shared_ptr<Storage>> Storage::open(const std::filesystem::path& data_dir) {
  // Creating the exports directory also creates data_dir, which must exist before the database
  // file is opened inside it.
  if (auto s = create_dir_all(data_dir / kExportsDir); !s.ok()) {
    return make_error(s.error());
  }

  // SQLITE_OPEN_NOMUTEX leaves locking of the connection to the caller, which is what mutex_ is
  // for.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  auto conn = sqlite::Connection::open((data_dir / kDatabaseFile).string(), flags);
  if (!conn.ok()) {
    return make_error(conn.error());
  }
  // Each setting runs only if the previous ones succeeded, so the first failure is the one
  // reported.
  Status configured = conn->set_extended_result_codes(true);
  if (configured.ok()) {
    // Waits up to 5000 ms for a lock held by another connection before a statement gives up with a
    // busy error.
    configured = conn->set_busy_timeout(5000);
  }
  if (configured.ok()) {
    configured = set_foreign_keys(*conn);
  }
  if (!configured.ok()) {
    return make_error(configured.error());
  }

  // The store owns the connection from here on; returning an error closes it.
  std::shared_ptr<Storage> store(
      new Storage(data_dir, std::make_unique<sqlite::Connection>(std::move(*conn))));

  // The schema must be in place before the built-in presets can be inserted.
  if (auto s = with_lock(store->mutex_,
                         [&]() -> Status { return store->conn_->execute_batch(kSchema); });
      !s.ok()) {
    return make_error(s.error());
  }

  auto inserted =
      with_lock(store->mutex_, [&]() -> Status { return insert_builtin_presets(*store->conn_); });
  if (!inserted.ok()) {
    return make_error(inserted.error());
  }
  return store;
}

Result<std::int64_t> Storage::create_task(const CaptureOptions& options,
                                          const std::filesystem::path& output_path,
                                          std::int64_t preset_id) {
  // The insert and last_insert_rowid share one lock, so no other insert on this connection can
  // come between them and change the rowid returned.
  return with_lock(mutex_, [&]() -> Result<std::int64_t> {
    const std::int64_t created_at = now_ms();
    const Region& r = options.region;
    // Region values are doubles rounded by round_coordinate, and the output path is converted to
    // UTF-8 lossily before it is stored as text.
    auto s = run(*conn_, kInsertTask, created_at, options.app_label, round_coordinate(r.x),
                 round_coordinate(r.y), round_coordinate(r.width), round_coordinate(r.height),
                 r.display_id, std::string_view(options.direction),
                 unicode::utf8_lossy(output_path.native()), preset_id);
    if (!s.ok()) {
      return make_error(s.error());
    }
    return conn_->last_insert_rowid();
  });
}

// An id without a row updates nothing and still succeeds; no status value is checked here.
Status Storage::update_task_status(std::int64_t id, std::string_view status) {
  return with_lock(mutex_, [&]() -> Status {
    return run(*conn_, "UPDATE tasks SET status = ?1 WHERE id = ?2", status, id);
  });
}

Status Storage::update_task_progress(std::int64_t id, std::int64_t frame_count,
                                     std::int64_t line_count) {
  return with_lock(mutex_, [&]() -> Status {
    return run(*conn_, "UPDATE tasks SET frame_count = ?1, line_count = ?2 WHERE id = ?3",
               frame_count, line_count, id);
  });
}

// completed_at is taken inside the lock, at the moment of the write.
Status Storage::finish_task(std::int64_t id, std::string_view status, std::int64_t elapsed_ms,
                            const std::optional<std::string>& error_message) {
  return with_lock(mutex_, [&]() -> Status {
    const std::int64_t completed_at = now_ms();
    return run(*conn_,
               "UPDATE tasks SET completed_at = ?1, status = ?2, elapsed_ms = ?3, "
               "error_message = ?4 WHERE id = ?5",
               completed_at, status, elapsed_ms, error_message, id);
  });
}

Result<std::optional<TaskRecord>> Storage::get_task(std::int64_t id) {
  return with_lock(mutex_, [&]() -> Result<std::optional<TaskRecord>> {
    return query_first<TaskRecord>(*conn_, "SELECT * FROM tasks WHERE id = ?1", map_task_row, id);
  });
}

// Newest tasks first; a negative limit means no limit in SQLite.
Result<Listing<TaskRecord>> Storage::list_tasks_checked(std::int64_t limit) {
  return with_lock(mutex_, [&]() -> Result<Listing<TaskRecord>> {
    return query_readable<TaskRecord>(
        *conn_, "SELECT * FROM tasks ORDER BY created_at DESC LIMIT ?1", map_task_row, limit);
  });
}

// Unreadable rows are dropped here; list_tasks_checked keeps them.
Result<std::vector<TaskRecord>> Storage::list_tasks(std::int64_t limit) {
  auto listed = list_tasks_checked(limit);
  if (!listed.ok()) {
    return make_error(listed.error());
  }
  return std::move(listed->rows);
}

// Tasks that never reached finish_task are left as 'running' or 'paused'; these are listed in id
// order.
Result<std::vector<std::int64_t>> Storage::interrupted_task_ids() {
  return with_lock(mutex_, [&]() -> Result<std::vector<std::int64_t>> {
    return query_all<std::int64_t>(
        *conn_, "SELECT id FROM tasks WHERE status IN ('running', 'paused') ORDER BY id",
        [](const sqlite::Statement& st) { return st.get_i64(0); });
  });
}

Result<std::size_t> Storage::mark_interrupted_tasks(
    const std::function<std::optional<std::string>(std::int64_t id)>& cause) {
  // The lock is taken only for the query and released before the loop, because finish_task takes
  // mutex_ itself.
  auto ids = with_lock(mutex_, [&]() -> Result<std::vector<std::int64_t>> {
    return query_all<std::int64_t>(*conn_,
                                   "SELECT id FROM tasks WHERE status IN ('running', 'paused')",
                                   [](const sqlite::Statement& st) { return st.get_i64(0); });
  });
  if (!ids.ok()) {
    return make_error(ids.error());
  }
  for (std::int64_t id : *ids) {
    // An empty cause function and a cause that yields nullopt both lead to kInterruptedMessage.
    std::optional<std::string> message = cause ? cause(id) : std::nullopt;
    if (!message) {
      message = kInterruptedMessage;
    }
    // Each task is marked failed with elapsed_ms 0; a failure part-way leaves the earlier tasks
    // already marked.
    if (auto s = finish_task(id, status::kFailed, 0, message); !s.ok()) {
      return make_error(s.error());
    }
  }
  // The count of tasks found, which equals the count marked when no error returned early.
  return ids->size();
}

// One row per task: a second call for the same task replaces state and digest.
Status Storage::set_txt_order(std::int64_t task_id, const TxtOrder& order) {
  return with_lock(mutex_, [&]() -> Status {
    return run(
        *conn_,
        "INSERT INTO txt_order (task_id, state, digest) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(task_id) DO UPDATE SET state = excluded.state, digest = excluded.digest",
        task_id, std::string_view(order.state), order.digest);
  });
}

Result<std::optional<TxtOrder>> Storage::get_txt_order(std::int64_t task_id) {
  return with_lock(mutex_, [&]() -> Result<std::optional<TxtOrder>> {
    return query_first<TxtOrder>(
        *conn_, "SELECT state, digest FROM txt_order WHERE task_id = ?1",
        [](const sqlite::Statement& st) -> Result<TxtOrder> {
          TxtOrder o;
          RowReader r(st);
          r.read("state", o.state);
          r.read("digest", o.digest);
          if (r.error()) {
            return std::move(*r.error());
          }
          return o;
        },
        task_id);
  });
}

// Gives the id of the most recent task that used this output path, or nothing.
Result<std::optional<std::int64_t>> Storage::newest_task_writing(std::string_view output_path) {
  return with_lock(mutex_, [&]() -> Result<std::optional<std::int64_t>> {
    return query_first<std::int64_t>(
        *conn_, "SELECT id FROM tasks WHERE output_path = ?1 ORDER BY id DESC LIMIT 1",
        [](const sqlite::Statement& st) { return st.get_i64(0); }, output_path);
  });
}

// Lists finished tasks whose order state is not txt_order::kInOrder, whose output_path is text,
// and which are the newest task for that path, so an older task sharing a file is skipped in
// favour of the newer one.
Result<std::vector<UnorderedTxt>> Storage::unordered_txts() {
  return with_lock(mutex_, [&]() -> Result<std::vector<UnorderedTxt>> {
    return query_all<UnorderedTxt>(
        *conn_,
        "SELECT t.id, t.output_path FROM txt_order o JOIN tasks t ON t.id = o.task_id "
        "WHERE o.state <> ?1 AND t.status NOT IN ('running', 'paused') "
        "AND typeof(t.output_path) = 'text' AND NOT EXISTS "
        "(SELECT 1 FROM tasks n WHERE n.output_path = t.output_path AND n.id > t.id) "
        "ORDER BY t.id",
        [](const sqlite::Statement& st) -> Result<UnorderedTxt> {
          auto id = st.get_i64(0);
          if (!id.ok()) {
            return make_error(id.error());
          }
          auto path = st.get_text(1);
          if (!path.ok()) {
            return make_error(path.error());
          }
          return UnorderedTxt{*id, std::move(*path)};
        },
        std::string_view(txt_order::kInOrder));
  });
}

// Runs without locking; its callers hold mutex_.
Result<Listing<Preset>> Storage::readable_presets() {
  auto listed = query_readable<Preset>(*conn_, kPresetOrder, map_preset_row);
  // Seeding happens only when the table has no rows at all; a table with only unreadable rows is
  // returned as it is.
  if (!listed.ok() || !listed->rows.empty() || !listed->unreadable.empty()) {
    return listed;
  }
  // Every preset was deleted: the built-in ones come back, as they would at the next start.
  if (auto s = insert_builtin_presets(*conn_); !s.ok()) {
    return make_error(s.error());
  }
  return query_readable<Preset>(*conn_, kPresetOrder, map_preset_row);
}

Result<Preset> Storage::get_preset(std::optional<std::int64_t> preset_id) {
  return with_lock(mutex_, [&]() -> Result<Preset> {
    // Without an id the default is the first readable row in kPresetOrder.
    if (!preset_id) {
      // One damaged preset does not stop every start: the first one that reads is the default.
      auto listed = readable_presets();
      if (!listed.ok()) {
        return make_error(listed.error());
      }
      if (listed->rows.empty()) {
        return make_error(kPresetNotFound);
      }
      return std::move(listed->rows.front());
    }
    // map_preset_row brings the stored numbers within bounds, so the returned preset can differ
    // from the row.
    auto found = query_first<Preset>(*conn_, "SELECT * FROM presets WHERE id = ?1", map_preset_row,
                                     *preset_id);
    if (!found.ok()) {
      return make_error(found.error());
    }
    if (!*found) {
      return make_error(kPresetNotFound);
    }
    return std::move(**found);
  });
}

Result<Listing<Preset>> Storage::list_presets_checked() {
  return with_lock(mutex_, [&]() -> Result<Listing<Preset>> { return readable_presets(); });
}

Result<std::vector<Preset>> Storage::list_presets() {
  auto listed = list_presets_checked();
  if (!listed.ok()) {
    return make_error(listed.error());
  }
  return std::move(listed->rows);
}

Result<Preset> Storage::save_preset(const PresetInput& input) {
  // The name is trimmed and checked before taking the lock; an all-blank name never reaches the
  // database.
  const std::string name(unicode::trim_white_space(input.name));
  if (name.empty()) {
    return make_error(kPresetNameEmpty);
  }
  return with_lock(mutex_, [&]() -> Result<Preset> {
    // The bounded copy is what gets written, so out-of-range input is stored clamped rather than
    // refused.
    const PresetInput b = bounded(input);
    auto s = run(*conn_, kUpsertPreset, std::string_view(name), b.overlap_px, b.render_delay_ms,
                 b.row_merge_threshold, b.confidence_threshold, b.scroll_chunk, b.max_empty_frames);
    if (!s.ok()) {
      return make_error(s.error());
    }
    // Read back by name to return the stored row with its id, whether the upsert inserted or
    // updated.
    auto stored = query_first<Preset>(*conn_, "SELECT * FROM presets WHERE name = ?1",
                                      map_preset_row, std::string_view(name));
    if (!stored.ok()) {
      return make_error(stored.error());
    }
    if (!*stored) {
      return make_error(kPresetNotFound);
    }
    return std::move(**stored);
  });
}

Result<SettingsReading> Storage::read_settings() {
  // The value as text, or why it is not text (a blob or a number is no settings text).
  struct Value {
    std::optional<std::string> text;
    std::string error;
  };
  return with_lock(mutex_, [&]() -> Result<SettingsReading> {
    // Three outcomes: no row gives the defaults; a value that is not text sets unreadable and
    // keeps the defaults; text is parsed.
    auto value = query_first<Value>(*conn_, "SELECT value FROM settings WHERE key = 'app'",
                                    [](const sqlite::Statement& st) -> Result<Value> {
                                      auto text = st.get_text(0);
                                      if (!text.ok()) {
                                        return Value{std::nullopt, text.error()};
                                      }
                                      return Value{std::move(*text), {}};
                                    });
    if (!value.ok()) {
      return make_error(value.error());
    }
    SettingsReading reading;
    // The row exists but its value could not be read as text; the reading error is reported
    // through unreadable.
    if (*value && !(*value)->text) {
      reading.unreadable = (*value)->error;
    } else if (*value) {
      // Text that does not parse falls back to the defaults, silently and unchanged.
      auto parsed = parse_app_settings(*(*value)->text);
      if (parsed.ok()) {
        reading.settings = std::move(*parsed);
      }
    }
    // Normalized in every case, so the defaults and parsed values both leave within the same
    // limits.
    reading.settings = normalize_settings(std::move(reading.settings));
    return reading;
  });
}

// The unreadable text of read_settings is dropped here.
Result<AppSettings> Storage::get_settings() {
  auto reading = read_settings();
  if (!reading.ok()) {
    return make_error(reading.error());
  }
  return std::move(reading->settings);
}

Result<AppSettings> Storage::save_settings(const AppSettings& settings) {
  // Normalization happens before serialization, and the normalized copy is returned so the caller
  // sees exactly what was stored.
  AppSettings normalized = normalize_settings(settings);
  const std::string text = to_json(normalized);
  auto s = with_lock(mutex_, [&]() -> Status {
    return run(*conn_,
               "INSERT INTO settings (key, value) VALUES ('app', ?1) "
               "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
               std::string_view(text));
  });
  if (!s.ok()) {
    return make_error(s.error());
  }
  return normalized;
}

}  // namespace bm::storage
