#include "export/export.hpp"

#include "unicode/unicode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>

#include "models/json_writer.hpp"

namespace bm::export_ {

namespace fs = std::filesystem;

namespace {

Error errno_error(int err) {
  return make_error(std::generic_category().message(err));
}

// Closes a descriptor when it goes out of scope, unless it was released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the error of the close.
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Writes everything; 0 or the errno of the failing write.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Error not_regular_refused(const fs::path& path, const char* what) {
  return make_error(std::string("输出文件不是普通文件，不会") + what + "：" +
                    unicode::utf8_lossy(path.native()));
}

// Whether an open descriptor is a regular file; a FIFO or a device would block or never end.
bool is_regular(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> read_whole_file(const fs::path& path) {
  // Non-blocking, so that a FIFO with no writer does not hold the open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0)
    return errno_error(errno);
  if (!is_regular(fd.get()))
    return not_regular_refused(path, "读取");
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno_error(errno);
    }
    if (n == 0)
      break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool is_blank(std::string_view s) {
  return unicode::trim_white_space(s).empty();
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out.push_back('\n');
  }
  return out;
}

std::int64_t utc_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::atomic<unsigned> temp_counter{0};

// Result files are never written through a symbolic link: one left in the way would send the
// rows to wherever it points.
Error link_refused(const fs::path& path) {
  return make_error("输出文件是符号链接，不会写入：" + unicode::utf8_lossy(path.native()));
}

// Refuses a path that exists as something other than a regular file: a link, or a FIFO, device
// or directory, which a write would block on or never fill.
Status writable_kind(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode))
    return {};
  if (S_ISLNK(st.st_mode))
    return link_refused(path);
  return not_regular_refused(path, "写入");
}

// Opens the file itself for writing, never a link's target nor anything but a regular file.
Result<int> open_for_writing(const fs::path& path, int flags) {
  if (auto s = writable_kind(path); !s)
    return Error{s.error()};
  // Non-blocking, so that a FIFO put in the way since does not hold the open either.
  int fd =
      ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) {
    int err = errno;
    if (auto s = writable_kind(path); !s)
      return Error{s.error()};
    return errno_error(err);
  }
  if (!is_regular(fd)) {
    ::close(fd);
    return not_regular_refused(path, "写入");
  }
  return fd;
}

}  // namespace

Status write_file_atomically(const fs::path& path, std::string_view content) {
  // The rename would replace a link or a FIFO rather than write through it; they are refused all
  // the same, like every other write of a result file.
  if (auto s = writable_kind(path); !s)
    return s;
  fs::path dir = path.parent_path();
  if (dir.empty())
    dir = ".";
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // Short whatever the target's name: a name at the file system's limit still gets one.
    temp = dir /
           (".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter.fetch_add(1)));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST)
      return errno_error(errno);
  }
  if (fd < 0)
    return errno_error(EEXIST);
  Fd file(fd);
  auto fail = [&](int err) -> Status {
    ::unlink(temp.c_str());
    return errno_error(err);
  };
  // An existing target keeps its permissions.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    ::fchmod(file.get(), st.st_mode & 07777);
  if (int err = write_all(file.get(), content))
    return fail(err);
  if (::fsync(file.get()) != 0)
    return fail(errno);
  if (int err = file.close())
    return fail(err);
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return fail(errno);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Status ensure_output_path(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
      return make_error(ec.message());
  }
  auto opened = open_for_writing(path, O_TRUNC);
  if (!opened)
    return Error{opened.error()};
  Fd fd(*opened);
  if (int err = fd.close())
    return errno_error(err);
  return {};
}

Status append_txt(const fs::path& path, const std::vector<std::string>& rows) {
  if (rows.empty())
    return {};
  auto opened = open_for_writing(path, O_APPEND);
  if (!opened)
    return Error{opened.error()};
  Fd fd(*opened);
  if (int err = write_all(fd.get(), join_lines(rows)))
    return errno_error(err);
  if (int err = fd.close())
    return errno_error(err);
  return {};
}

Result<std::vector<std::string>> lines_from_txt(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text)
    return Error{text.error()};
  const std::string& s = *text;
  if (!unicode::is_valid_utf8(s))
    return make_error("stream did not contain valid UTF-8");
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    size_t end = nl == std::string::npos ? s.size() : nl;
    size_t line_end = end;
    if (nl != std::string::npos && line_end > pos && s[line_end - 1] == '\r')
      --line_end;
    std::string_view line(s.data() + pos, line_end - pos);
    if (!is_blank(line))
      lines.emplace_back(line);
    if (nl == std::string::npos)
      break;
    pos = nl + 1;
  }
  return lines;
}

Status reverse_txt_lines(const fs::path& path) {
  auto lines = lines_from_txt(path);
  if (!lines)
    return Error{lines.error()};
  std::vector<std::string> reversed(lines->rbegin(), lines->rend());
  return write_file_atomically(path, join_lines(reversed));
}

bool is_timestamp_line(std::string_view line) {
  std::string_view t = unicode::trim_white_space(line);
  auto has = [&](std::string_view needle) { return t.find(needle) != std::string_view::npos; };
  if (!has(":"))
    return false;
  if (t.find_first_of("0123456789") == std::string_view::npos)
    return false;
  for (std::string_view word : {"今天", "昨天", "前天", "上午", "下午", "晚上", "凌晨"})
    if (has(word))
      return true;
  return has("-") || has("/");
}

Status write_markdown(const fs::path& path, const std::vector<std::string>& lines) {
  std::string out;
  bool first = true;
  for (const auto& line : lines) {
    std::string_view t = unicode::trim_white_space(line);
    if (t.empty())
      continue;
    if (!first)
      out += "\n\n";
    first = false;
    if (is_timestamp_line(t))
      out += "## ";
    out += t;
  }
  out.push_back('\n');
  return write_file_atomically(path, out);
}

std::string json_document(const std::vector<ExportFrame>& frames) {
  std::string out;
  JsonWriter w(out, true);
  w.begin_object();
  w.key("frames");
  w.begin_array();
  for (const auto& f : frames) {
    w.begin_object();
    w.member("frame_no", f.frame_no);
    w.member("timestamp", f.timestamp);
    w.key("lines");
    write_value(w, f.lines);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

Status write_json(const fs::path& path, const std::vector<ExportFrame>& frames) {
  return write_file_atomically(path, json_document(frames));
}

Result<ReExportResult> re_export_from_txt(const fs::path& txt_path, const std::string& format) {
  struct stat st;
  if (::stat(txt_path.c_str(), &st) != 0)
    return make_error("未找到 TXT 导出文件：" + unicode::utf8_lossy(txt_path.native()));
  auto lines = lines_from_txt(txt_path);
  if (!lines)
    return Error{lines.error()};
  std::vector<std::string> kept;
  for (const auto& l : *lines) {
    std::string_view t = unicode::trim_white_space(l);
    if (!t.empty())
      kept.emplace_back(t);
  }
  const std::uint64_t n = kept.size();
  if (format == "txt")
    return ReExportResult{txt_path, n};
  if (format == "markdown") {
    fs::path md = fs::path(txt_path).replace_extension("md");
    if (auto s = write_markdown(md, kept); !s)
      return Error{s.error()};
    return ReExportResult{md, n};
  }
  fs::path json = fs::path(txt_path).replace_extension("json");
  ExportFrame frame;
  frame.frame_no = 1;
  frame.timestamp = utc_now_ms();
  for (size_t i = 0; i < kept.size(); ++i)
    frame.lines.push_back(OcrLine{kept[i], BBox{0, static_cast<double>(i), 0, 0}, 1.0});
  if (auto s = write_json(json, {frame}); !s)
    return Error{s.error()};
  return ReExportResult{json, n};
}

std::string join_txt_lines(const std::vector<std::string>& lines) {
  return join_lines(lines);
}

std::size_t remove_leftover_temp_files(const fs::path& dir, int own_pid) {
  // ".tmp-{pid}-{n}", as write_file_atomically names them.
  auto pid_of = [](std::string_view name) -> std::optional<long long> {
    constexpr std::string_view prefix = ".tmp-";
    if (name.substr(0, prefix.size()) != prefix)
      return std::nullopt;
    name.remove_prefix(prefix.size());
    const auto dash = name.find('-');
    auto all_digits = [](std::string_view s) {
      return !s.empty() && s.size() <= 18 &&
             s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (dash == std::string_view::npos || !all_digits(name.substr(0, dash)) ||
        !all_digits(name.substr(dash + 1)))
      return std::nullopt;
    return std::stoll(std::string(name.substr(0, dash)));
  };
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto pid = pid_of(it->path().filename().native());
    std::error_code type_ec;
    if (!pid || *pid == own_pid || it->is_symlink(type_ec) || !it->is_regular_file(type_ec))
      continue;
    if (::unlink(it->path().c_str()) == 0)
      ++removed;
  }
  return removed;
}

}  // namespace bm::export_
