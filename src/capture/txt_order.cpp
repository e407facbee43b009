/*
 * Serialises work on each TXT path through a process-wide set of held paths and a count of waiting
 * threads. order_txt takes that guard and reverses a bottom-up "up" TXT in noted steps. First it
 * stores "reversing" with the digest of the reversed text, then it replaces the content, then it
 * stores "in order". A call after an interruption compares the file's digest with the noted one,
 * so a file that was already replaced is not reversed a second time.
 */
#include "capture/txt_order.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "export/export.hpp"
#include "text/digest.hpp"
#include "unicode/unicode.hpp"

namespace bm::capture {

namespace {

// All four are used only under held_mu; waiters counts blocked threads per key for waiting().
std::mutex held_mu;
std::condition_variable released;
std::set<std::string> held;
std::map<std::string, std::size_t> waiters;

std::string digest(const std::string& text) {
  return text::md5_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

// The key is the lexically normalised path, so "a/./b.txt" and "a/b.txt" match; symlinks are not
// resolved.
TxtGuard::TxtGuard(const std::filesystem::path& txt) : key_(txt.lexically_normal().native()) {
  std::unique_lock lock(held_mu);
  if (held.count(key_) != 0) {
    ++waiters[key_];
    // notify_all wakes the waiters of every path, so each one re-checks its own key before taking
    // it.
    released.wait(lock, [&] { return held.count(key_) == 0; });
    // A key is erased at zero, so the map only holds paths that have waiters.
    if (--waiters[key_] == 0)
      waiters.erase(key_);
  }
  held.insert(key_);
}

std::size_t TxtGuard::waiting(const std::filesystem::path& txt) {
  std::lock_guard lock(held_mu);
  auto it = waiters.find(txt.lexically_normal().native());
  return it == waiters.end() ? 0 : it->second;
}

TxtGuard::~TxtGuard() {
  {
    std::lock_guard lock(held_mu);
    held.erase(key_);
  }
  released.notify_all();
}

Status order_txt(storage::Storage& storage, std::int64_t task_id, const std::filesystem::path& txt,
                 const export_::Folder* dir) {
  TxtGuard guard(txt);
  auto order = storage.get_txt_order(task_id);
  if (!order)
    return Error{order.error()};
  if (!*order || (*order)->state == storage::txt_order::kInOrder)
    return {};
  auto owner = storage.newest_task_writing(unicode::utf8_lossy(txt.native()));
  if (!owner)
    return Error{owner.error()};
  // A newer task writing the same path owns its content; reversing it here would scramble that
  // task's lines.
  if (*owner != task_id)
    return {};
  export_::Folder own;
  if (!dir) {
    auto opened = export_::Folder::parent_of(txt);
    if (!opened)
      return Error{opened.error()};
    own = std::move(*opened);
    dir = &own;
  }
  const std::string name = txt.filename().native();
  struct stat st;
  // Only a missing file ends the call as done; other stat errors fall through to lines_from_txt.
  if (::fstatat(dir->fd(), name.c_str(), &st, 0) != 0 && errno == ENOENT)
    return {};

  auto lines = export_::lines_from_txt(*dir, name);
  if (!lines)
    return Error{lines.error()};
  const storage::TxtOrder in_order{storage::txt_order::kInOrder, std::nullopt};
  // Stopped after the rename last time: the file already holds the ordered text.
  if ((*order)->state == storage::txt_order::kReversing &&
      (*order)->digest == digest(export_::join_txt_lines(*lines)))
    return storage.set_txt_order(task_id, in_order);
  // An empty file has nothing to reverse and is noted as in order.
  if (lines->empty())
    return storage.set_txt_order(task_id, in_order);

  std::vector<std::string> reversed(lines->rbegin(), lines->rend());
  const std::string text = export_::join_txt_lines(reversed);
  // Noted before the file changes: a store that refuses leaves the file bottom-up, as noted.
  if (auto s = storage.set_txt_order(task_id, {storage::txt_order::kReversing, digest(text)}); !s)
    return s;
  if (auto s = export_::replace_content(*dir, name, text); !s)
    return s;
  // The file is in order whether or not this last note is taken: its digest says so.
  (void)storage.set_txt_order(task_id, in_order);
  return {};
}

}  // namespace bm::capture
