#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "export/export.hpp"
#include "models/result.hpp"
#include "storage/storage.hpp"

namespace bm::capture {

// Holds one TXT path while it is emptied for a new run or put in order, so that the two take
// turns on the same file and never wait for another file. Any thread.
class TxtGuard {
 public:
  explicit TxtGuard(const std::filesystem::path& txt);
  ~TxtGuard();
  TxtGuard(const TxtGuard&) = delete;
  TxtGuard& operator=(const TxtGuard&) = delete;

  // How many threads wait for `txt` to be let go, now.
  static std::size_t waiting(const std::filesystem::path& txt);

 private:
  std::string key_;
};

// Puts the TXT of an "up" task in top-to-bottom order, once: the order kept in the store says
// whether it is still bottom-up, and a stop anywhere in here leaves a state the next call finishes
// without reversing twice. Nothing to do for a task with no order kept (a "down" run, or one
// already in order), for a missing file, or when a newer task writes the same file. With `dir`,
// the file is the one of that name in that open folder (a run's own); otherwise its path's. Where
// no new file can be made (a full disk, a read-only folder) the file is rewritten in place.
Status order_txt(storage::Storage& storage, std::int64_t task_id, const std::filesystem::path& txt,
                 const export_::Folder* dir = nullptr);

}  // namespace bm::capture
