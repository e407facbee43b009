/*
 * Recovery at start runs in two stages. recover_interrupted_tasks touches only rows: it gives
 * interrupted "up" tasks with no kept order a bottom-up order, marks interrupted tasks failed
 * using their failure notes, deletes every note and lists the TXT files still to order.
 * finish_recovery then does the file work.
 */
#include "capture/recovery.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "capture/failure_note.hpp"
#include "capture/txt_order.hpp"
#include "export/export.hpp"

namespace bm::capture {

std::string skipped_row_notice(std::int64_t id, const std::string& error) {
  return "中断任务 " + std::to_string(id) + " 的记录无法读取，已标记为失败，TXT 保持原样：" + error;
}

Result<Recovery> recover_interrupted_tasks(storage::Storage& storage) {
  auto ids = storage.interrupted_task_ids();
  if (!ids)
    return Error{ids.error()};
  Recovery out;
  std::set<std::int64_t> unread;
  // An unreadable row is reported and remembered, so its TXT is left out of the ordering below.
  for (std::int64_t id : *ids) {
    auto row = storage.get_task(id);
    if (!row) {
      out.skipped.push_back(skipped_row_notice(id, row.error()));
      unread.insert(id);
      continue;
    }
    // A missing row or a direction other than "up" has no TXT order to record.
    if (!*row || (*row)->direction != "up")
      continue;
    auto order = storage.get_txt_order(id);
    if (!order)
      return Error{order.error()};
    // A run of an earlier version kept no order: its rows were appended bottom-up all the same.
    if (!*order) {
      if (auto s = storage.set_txt_order(id, {storage::txt_order::kBottomUp, std::nullopt}); !s)
        return Error{s.error()};
    }
  }

  const auto data_dir = storage.data_dir();
  auto marked = storage.mark_interrupted_tasks(
      [&](std::int64_t id) { return read_failure_note(data_dir, id); });
  if (!marked)
    return Error{marked.error()};
  out.interrupted = *marked;
  // Notes are deleted only after marking succeeded, because marking reads them.
  remove_failure_notes(data_dir);

  auto txts = storage.unordered_txts();
  if (!txts)
    return Error{txts.error()};
  for (auto& t : *txts) {
    if (!unread.count(t.task_id))
      out.txts.push_back(std::move(t));
  }
  return out;
}

void finish_recovery(storage::Storage& storage, const std::vector<storage::UnorderedTxt>& txts) {
  (void)export_::remove_leftover_temp_files(storage.data_dir() / storage::kExportsDir, ::getpid());
  for (const auto& t : txts)
    (void)order_txt(storage, t.task_id, t.output_path);
}

}  // namespace bm::capture
