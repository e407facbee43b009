/*
 * Keeps one fixed-size note file per task in the notes folder under the data directory.
 * reserve_failure_note creates the file at full size and syncs it, so a later write needs no new
 * blocks. write_failure_note overwrites its start in place with the text and a closing NUL, and
 * read_failure_note returns the bytes before that NUL. A note with nothing before its NUL reads as
 * none. remove_failure_note and remove_failure_notes unlink one note or all of them and ignore any
 * error.
 */
#include "capture/failure_note.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "unicode/unicode.hpp"

namespace bm::capture {

namespace fs = std::filesystem;

namespace {

fs::path note_path(const fs::path& data_dir, std::int64_t task_id) {
  return data_dir / kFailureNotesDir / std::to_string(task_id);
}

Error errno_error(int err) {
  return make_error(std::generic_category().message(err));
}

// Makes a created or removed entry in the folder durable; a folder that cannot be opened is
// skipped, and the fsync result is ignored.
void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The longest prefix of at most n bytes that does not cut a UTF-8 sequence.
std::string_view cut(std::string_view text, std::size_t n) {
  if (text.size() <= n)
    return text;
  // A byte of the form 10xxxxxx continues a sequence, so n steps back to its lead byte. Example:
  // "aé" is 61 C3 A9; with n=2, text[2] is A9, so n becomes 1 and the prefix is "a".
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
    --n;
  return text.substr(0, n);
}

}  // namespace

Status reserve_failure_note(const fs::path& data_dir, std::int64_t task_id) {
  const fs::path dir = data_dir / kFailureNotesDir;
  // An existing folder is accepted; any other mkdir error returns before a file is made.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return errno_error(errno);
  const fs::path path = note_path(data_dir, task_id);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return errno_error(errno);
  // posix_fallocate returns its error code instead of setting errno, so that code is kept in err
  // directly.
  int err = ::posix_fallocate(fd, 0, static_cast<off_t>(kFailureNoteSize));
  if (err == 0 && ::fsync(fd) != 0)
    err = errno;
  ::close(fd);
  // A note that could not be fully allocated or synced is unlinked, so no half-reserved file stays
  // behind.
  if (err != 0) {
    ::unlink(path.c_str());
    return errno_error(err);
  }
  sync_dir(dir);
  return {};
}

Status write_failure_note(const fs::path& data_dir, std::int64_t task_id, std::string_view text) {
  const fs::path dir = data_dir / kFailureNotesDir;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return errno_error(errno);
  // Written in place: the reserved room needs no new space.
  int fd = ::open(note_path(data_dir, task_id).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                  0600);
  if (fd < 0)
    return errno_error(errno);
  // The text gets at most kFailureNoteSize-1 bytes, which leaves room for the NUL that marks where
  // it ends.
  std::string content(cut(text, kFailureNoteSize - 1));
  content.push_back('\0');
  std::string_view left = content;
  off_t at = 0;
  int err = 0;
  // pwrite may write fewer bytes than asked, so the loop advances the offset; EINTR retries the
  // same write.
  while (!left.empty()) {
    ssize_t n = ::pwrite(fd, left.data(), left.size(), at);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      err = errno;
      break;
    }
    left.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  if (err == 0 && ::fdatasync(fd) != 0)
    err = errno;
  ::close(fd);
  if (err != 0)
    return errno_error(err);
  sync_dir(dir);
  return {};
}

std::optional<std::string> read_failure_note(const fs::path& data_dir, std::int64_t task_id) {
  int fd = ::open(note_path(data_dir, task_id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return std::nullopt;
  std::string buf(kFailureNoteSize, '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buf.resize(got);
  // Keeps the bytes before the first NUL; with no NUL, find gives npos and all bytes read are
  // kept.
  buf.resize(std::min(buf.find('\0'), buf.size()));
  if (buf.empty())
    return std::nullopt;
  return unicode::utf8_lossy(buf);
}

void remove_failure_note(const fs::path& data_dir, std::int64_t task_id) {
  ::unlink(note_path(data_dir, task_id).c_str());
}

void remove_failure_notes(const fs::path& data_dir) {
  std::error_code ec;
  // A missing folder sets ec and ends the loop without an error.
  for (fs::directory_iterator it(data_dir / kFailureNotesDir, ec), end; !ec && it != end;
       it.increment(ec))
    ::unlink(it->path().c_str());
}

}  // namespace bm::capture
