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

// Output is handed to the file system in pieces of about this size.
constexpr std::size_t kChunk = 1 << 20;

std::atomic<int> write_fault{0};

Error errno_error(int err) {
  return make_error(std::generic_category().message(err));
}

// Closes a descriptor when it goes out of scope, unless it was released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Closes now and reports the error of the close.
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  void reset() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// Writes everything; 0 or the errno of the failing write.
int write_all(int fd, std::string_view data) {
  if (int fault = write_fault.load(); fault != 0 && !data.empty())
    return fault;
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

std::string shown(const Folder& dir, const std::string& name) {
  return unicode::utf8_lossy((dir.path() / name).native());
}

Error not_regular_refused(const std::string& path, const char* what) {
  return make_error(std::string("输出文件不是普通文件，不会") + what + "：" + path);
}

// Whether an open descriptor is a regular file; a FIFO or a device would block or never end.
bool is_regular(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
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
Error link_refused(const std::string& path) {
  return make_error("输出文件是符号链接，不会写入：" + path);
}

// Refuses a name that exists as something other than a regular file: a link, or a FIFO, device
// or directory, which a write would block on or never fill.
Status writable_kind(const Folder& dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode))
    return {};
  if (S_ISLNK(st.st_mode))
    return link_refused(shown(dir, name));
  return not_regular_refused(shown(dir, name), "写入");
}

// Opens the file itself for writing, never a link's target nor anything but a regular file.
Result<Fd> open_for_writing(const Folder& dir, const std::string& name, int flags) {
  if (auto s = writable_kind(dir, name); !s)
    return Error{s.error()};
  // Non-blocking, so that a FIFO put in the way since does not hold the open either.
  int fd = ::openat(dir.fd(), name.c_str(), flags | O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                    0666);
  if (fd < 0) {
    int err = errno;
    if (auto s = writable_kind(dir, name); !s)
      return Error{s.error()};
    return errno_error(err);
  }
  Fd file(fd);
  if (!is_regular(file.get()))
    return not_regular_refused(shown(dir, name), "写入");
  return file;
}

// A file written whole under a temporary name in its folder and renamed over its target at
// commit, so that either the old or the new content is there; dropped unless committed.
class TempFile {
 public:
  static Result<TempFile> create(const Folder& dir, const std::string& name, int* err_out) {
    *err_out = 0;
    // The rename would replace a link or a FIFO rather than write through it; they are refused
    // all the same, like every other write of a result file.
    if (auto s = writable_kind(dir, name); !s)
      return Error{s.error()};
    for (int attempt = 0; attempt < 100; ++attempt) {
      // Short whatever the target's name: a name at the file system's limit still gets one.
      std::string temp =
          ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter.fetch_add(1));
      int fd = ::openat(dir.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0)
        return TempFile(dir, name, std::move(temp), Fd(fd));
      if (errno != EEXIST) {
        *err_out = errno;
        return errno_error(errno);
      }
    }
    *err_out = EEXIST;
    return errno_error(EEXIST);
  }

  TempFile(TempFile&&) = default;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!committed_ && fd_.get() >= 0) {
      fd_.close();
      ::unlinkat(dir_.fd(), temp_.c_str(), 0);
    }
  }

  // Buffered; 0 or the errno of the failing write.
  int write(std::string_view data) {
    if (error_ != 0)
      return error_;
    if (buffer_.size() + data.size() < kChunk) {
      buffer_.append(data);
      return 0;
    }
    if ((error_ = flush()) != 0)
      return error_;
    if (data.size() >= kChunk)
      error_ = write_all(fd_.get(), data);
    else
      buffer_.append(data);
    return error_;
  }

  // Flushes, syncs and renames over the target; 0 or the errno of the step that failed.
  int commit() {
    if (error_ == 0)
      error_ = flush();
    if (error_ == 0 && ::fsync(fd_.get()) != 0)
      error_ = errno;
    if (error_ == 0)
      error_ = fd_.close();
    if (error_ == 0 && ::renameat(dir_.fd(), temp_.c_str(), dir_.fd(), name_.c_str()) != 0)
      error_ = errno;
    if (error_ != 0) {
      if (fd_.get() >= 0)
        fd_.close();
      ::unlinkat(dir_.fd(), temp_.c_str(), 0);
      committed_ = true;  // nothing left to drop
      return error_;
    }
    committed_ = true;
    ::fsync(dir_.fd());
    return 0;
  }

 private:
  TempFile(const Folder& dir, std::string name, std::string temp, Fd fd)
      : dir_(dir), name_(std::move(name)), temp_(std::move(temp)), fd_(std::move(fd)) {
    // An existing target keeps its permissions.
    struct stat st;
    if (::fstatat(dir_.fd(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::fchmod(fd_.get(), st.st_mode & 07777);
  }

  int flush() {
    int err = write_all(fd_.get(), buffer_);
    buffer_.clear();
    return err;
  }

  const Folder& dir_;
  std::string name_;
  std::string temp_;
  Fd fd_;
  std::string buffer_;
  int error_ = 0;
  bool committed_ = false;
};

// Writes a whole file through fill(TempFile&), which returns 0 or an errno; a fill that fails
// with an error text of its own gives it through `failure`.
template <class Fill>
Status write_whole(const Folder& dir, const std::string& name, Fill fill,
                   int* errno_out = nullptr) {
  int create_err = 0;
  auto temp = TempFile::create(dir, name, &create_err);
  if (!temp) {
    if (errno_out)
      *errno_out = create_err;
    return Error{temp.error()};
  }
  std::optional<Error> failure;
  int err = fill(*temp, failure);
  if (failure)
    return std::move(*failure);
  if (err == 0)
    err = temp->commit();
  if (errno_out)
    *errno_out = err;
  if (err != 0)
    return errno_error(err);
  return {};
}

// Reads a file line by line through a buffer: each line without its line feed, nor the carriage
// return right before one. Fails on bytes that are not UTF-8.
class LineReader {
 public:
  static Result<LineReader> open(const Folder& dir, const std::string& name) {
    // Non-blocking, so that a FIFO with no writer does not hold the open.
    int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
      return errno_error(errno);
    Fd file(fd);
    if (!is_regular(file.get()))
      return not_regular_refused(shown(dir, name), "读取");
    return LineReader(std::move(file));
  }

  // The next line into `line`; false at the end.
  Result<bool> next(std::string& line) {
    line.clear();
    bool any = false;  // a byte of this line was seen: a last line without a line feed counts
    for (;;) {
      if (pos_ < buffer_.size()) {
        any = true;
        std::string_view rest(buffer_.data() + pos_, buffer_.size() - pos_);
        auto nl = rest.find('\n');
        if (nl != std::string_view::npos) {
          line.append(rest.substr(0, nl));
          pos_ += nl + 1;
          if (!line.empty() && line.back() == '\r')
            line.pop_back();
          return checked(line);
        }
        line.append(rest);
        pos_ = buffer_.size();
      }
      if (eof_)
        return any ? checked(line) : Result<bool>(false);
      buffer_.resize(kChunk);
      ssize_t n = ::read(fd_.get(), buffer_.data(), buffer_.size());
      if (n < 0) {
        buffer_.clear();
        pos_ = 0;
        if (errno == EINTR)
          continue;
        return errno_error(errno);
      }
      buffer_.resize(static_cast<std::size_t>(n));
      pos_ = 0;
      eof_ = n == 0;
    }
  }

 private:
  explicit LineReader(Fd fd) : fd_(std::move(fd)) {}

  static Result<bool> checked(const std::string& line) {
    if (!unicode::is_valid_utf8(line))
      return make_error("stream did not contain valid UTF-8");
    return true;
  }

  Fd fd_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

// Reads every non-blank line through `each`.
template <class Each>
Status for_each_line(const Folder& dir, const std::string& name, Each each) {
  auto reader = LineReader::open(dir, name);
  if (!reader)
    return Error{reader.error()};
  std::string line;
  for (;;) {
    auto more = reader->next(line);
    if (!more)
      return Error{more.error()};
    if (!*more)
      return {};
    if (!is_blank(line))
      each(line);
  }
}

std::string name_of(const fs::path& path) {
  return path.filename().native();
}

// The Markdown items of the lines, written as they come.
class MarkdownItems {
 public:
  explicit MarkdownItems(TempFile& out) : out_(out) {}
  int add(std::string_view line) {
    std::string_view t = unicode::trim_white_space(line);
    if (t.empty())
      return 0;
    int err = 0;
    if (!first_)
      err = out_.write("\n\n");
    first_ = false;
    if (err == 0 && is_timestamp_line(t))
      err = out_.write("## ");
    return err != 0 ? err : out_.write(t);
  }
  int end() { return out_.write("\n"); }

 private:
  TempFile& out_;
  bool first_ = true;
};

// The JSON document written as it goes: the frames' opening, each line, each frame's end.
class JsonFrames {
 public:
  explicit JsonFrames(TempFile& out) : out_(out), w_(buffer_, true) {
    w_.begin_object();
    w_.key("frames");
    w_.begin_array();
  }
  void begin_frame(std::int64_t frame_no, std::int64_t timestamp) {
    w_.begin_object();
    w_.member("frame_no", frame_no);
    w_.member("timestamp", timestamp);
    w_.key("lines");
    w_.begin_array();
  }
  int line(const OcrLine& l) {
    write_value(w_, l);
    return buffer_.size() >= kChunk ? flush() : 0;
  }
  int end_frame() {
    w_.end_array();
    w_.end_object();
    return buffer_.size() >= kChunk ? flush() : 0;
  }
  int end() {
    w_.end_array();
    w_.end_object();
    return flush();
  }

 private:
  int flush() {
    int err = out_.write(buffer_);
    buffer_.clear();
    return err;
  }
  TempFile& out_;
  std::string buffer_;
  JsonWriter w_;
};

}  // namespace

void set_write_fault_for_testing(int err) {
  write_fault.store(err);
}

Result<Folder> Folder::open(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return errno_error(errno);
  return Folder(fd, dir);
}

Result<Folder> Folder::parent_of(const fs::path& file) {
  fs::path parent = file.parent_path();
  return open(parent.empty() ? fs::path(".") : parent);
}

Folder::Folder(Folder&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0)
    ::close(fd_);
}

Status write_file_atomically(const Folder& dir, const std::string& name, std::string_view content) {
  return write_whole(dir, name,
                     [&](TempFile& out, std::optional<Error>&) { return out.write(content); });
}

Status write_file_atomically(const fs::path& path, std::string_view content) {
  auto dir = Folder::parent_of(path);
  if (!dir)
    return Error{dir.error()};
  return write_file_atomically(*dir, name_of(path), content);
}

Status replace_content(const Folder& dir, const std::string& name, std::string_view content) {
  int err = 0;
  auto whole = write_whole(
      dir, name, [&](TempFile& out, std::optional<Error>&) { return out.write(content); }, &err);
  if (whole || (err != ENOSPC && err != EDQUOT && err != EACCES && err != EPERM))
    return whole;
  // No new file can be made here: the bytes the file already has are overwritten.
  int fd = ::openat(dir.fd(), name.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0)
    return whole;
  Fd file(fd);
  struct stat st;
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) < content.size())
    return whole;
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::pwrite(file.get(), content.data() + done, content.size() - done,
                         static_cast<off_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return errno_error(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(file.get(), static_cast<off_t>(content.size())) != 0 || ::fsync(file.get()) != 0)
    return errno_error(errno);
  if (int e = file.close())
    return errno_error(e);
  return {};
}

Status ensure_output_path(const Folder& dir, const std::string& name) {
  auto opened = open_for_writing(dir, name, O_CREAT | O_TRUNC);
  if (!opened)
    return Error{opened.error()};
  if (int err = opened->close())
    return errno_error(err);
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
  auto dir = Folder::parent_of(path);
  if (!dir)
    return Error{dir.error()};
  return ensure_output_path(*dir, name_of(path));
}

Status append_txt(const Folder& dir, const std::string& name,
                  const std::vector<std::string>& rows) {
  if (rows.empty())
    return {};
  auto opened = open_for_writing(dir, name, O_CREAT | O_APPEND);
  if (!opened)
    return Error{opened.error()};
  if (int err = write_all(opened->get(), join_lines(rows)))
    return errno_error(err);
  if (int err = opened->close())
    return errno_error(err);
  return {};
}

Status append_txt(const fs::path& path, const std::vector<std::string>& rows) {
  if (rows.empty())
    return {};
  auto dir = Folder::parent_of(path);
  if (!dir)
    return Error{dir.error()};
  return append_txt(*dir, name_of(path), rows);
}

Result<std::vector<std::string>> lines_from_txt(const Folder& dir, const std::string& name) {
  std::vector<std::string> lines;
  auto read = for_each_line(dir, name, [&](const std::string& line) { lines.push_back(line); });
  if (!read)
    return Error{read.error()};
  return lines;
}

Result<std::vector<std::string>> lines_from_txt(const fs::path& path) {
  auto dir = Folder::parent_of(path);
  if (!dir)
    return Error{dir.error()};
  return lines_from_txt(*dir, name_of(path));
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

Status write_markdown(const Folder& dir, const std::string& name,
                      const std::vector<std::string>& lines) {
  return write_whole(dir, name, [&](TempFile& out, std::optional<Error>&) {
    MarkdownItems items(out);
    for (const auto& line : lines)
      if (int err = items.add(line))
        return err;
    return items.end();
  });
}

Status write_markdown(const fs::path& path, const std::vector<std::string>& lines) {
  auto dir = Folder::parent_of(path);
  if (!dir)
    return Error{dir.error()};
  return write_markdown(*dir, name_of(path), lines);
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

Status write_json(const Folder& dir, const std::string& name,
                  const std::vector<ExportFrame>& frames) {
  return write_whole(dir, name, [&](TempFile& out, std::optional<Error>&) {
    JsonFrames doc(out);
    for (const auto& f : frames) {
      doc.begin_frame(f.frame_no, f.timestamp);
      for (const auto& line : f.lines)
        if (int err = doc.line(line))
          return err;
      if (int err = doc.end_frame())
        return err;
    }
    return doc.end();
  });
}

Status write_json(const fs::path& path, const std::vector<ExportFrame>& frames) {
  auto dir = Folder::parent_of(path);
  if (!dir)
    return Error{dir.error()};
  return write_json(*dir, name_of(path), frames);
}

Result<ReExportResult> re_export_from_txt(const fs::path& txt_path, const std::string& format) {
  struct stat st;
  if (::stat(txt_path.c_str(), &st) != 0)
    return make_error("未找到 TXT 导出文件：" + unicode::utf8_lossy(txt_path.native()));
  auto dir = Folder::parent_of(txt_path);
  if (!dir)
    return Error{dir.error()};
  const std::string txt = name_of(txt_path);
  // The TXT is read as it is written out, line by line: a large one is never held whole.
  std::uint64_t n = 0;
  if (format == "txt") {
    auto counted = for_each_line(*dir, txt, [&](const std::string&) { ++n; });
    if (!counted)
      return Error{counted.error()};
    return ReExportResult{txt_path, n};
  }
  // A read error ends the fill with its own text; the target is then left as it was.
  auto stream = [&](TempFile& out, std::optional<Error>& failure, auto&& on_line) -> int {
    int err = 0;
    auto read = for_each_line(*dir, txt, [&](const std::string& line) {
      if (err == 0)
        err = on_line(out, line);
    });
    if (!read)
      failure = Error{read.error()};
    return err;
  };
  if (format == "markdown") {
    fs::path md = fs::path(txt_path).replace_extension("md");
    auto written =
        write_whole(*dir, name_of(md), [&](TempFile& out, std::optional<Error>& failure) {
          MarkdownItems items(out);
          int err = stream(out, failure, [&](TempFile&, const std::string& line) {
            ++n;
            return items.add(line);
          });
          return err != 0 || failure ? err : items.end();
        });
    if (!written)
      return Error{written.error()};
    return ReExportResult{md, n};
  }
  fs::path json = fs::path(txt_path).replace_extension("json");
  auto written =
      write_whole(*dir, name_of(json), [&](TempFile& out, std::optional<Error>& failure) {
        JsonFrames doc(out);
        doc.begin_frame(1, utc_now_ms());
        int err = stream(out, failure, [&](TempFile&, const std::string& line) {
          OcrLine l{std::string(unicode::trim_white_space(line)),
                    BBox{0, static_cast<double>(n), 0, 0}, 1.0};
          ++n;
          return doc.line(l);
        });
        if (err != 0 || failure)
          return err;
        if ((err = doc.end_frame()) != 0)
          return err;
        return doc.end();
      });
  if (!written)
    return Error{written.error()};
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
