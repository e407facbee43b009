#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "models/result.hpp"
#include "storage/storage.hpp"

namespace bm::capture {

// What the start's recovery found, for the activity log and for the work left to do.
struct Recovery {
  // Tasks an earlier process left "running" or "paused", now "failed".
  std::size_t interrupted = 0;
  // One activity-log line per interrupted row that could not be read: marked failed, its file
  // left as it is.
  std::vector<std::string> skipped;
  // The TXT files still to put in order (finish_recovery).
  std::vector<storage::UnorderedTxt> txts;
};

// The part of the recovery that only writes rows, before any run can start: each interrupted
// task becomes "failed" with the failure text its run left (failure notes) or the interruption
// text, and the TXT files that still wait for their order are listed.
Result<Recovery> recover_interrupted_tasks(storage::Storage& storage);

// The file work, on any thread, also while a new run goes on: leftover temporary files of earlier
// processes leave the exports folder and each listed TXT is put in order (a file a newer task has
// taken over meanwhile is left to it). A TXT that cannot be put in order stays listed in the
// store for the next start.
void finish_recovery(storage::Storage& storage, const std::vector<storage::UnorderedTxt>& txts);

// The activity-log line of an interrupted row that could not be read.
std::string skipped_row_notice(std::int64_t id, const std::string& error);

}  // namespace bm::capture
