#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "models/result.hpp"

namespace bm::capture {

// A run's failure text for when the store refuses to finish its row (full, locked): room for it
// is set aside in the data directory when the run starts, so the text still fits on a full
// disk, and the next start puts it on the row instead of the interruption text.
inline constexpr const char* kFailureNotesDir = "failure-notes";
inline constexpr std::size_t kFailureNoteSize = 4096;

Status reserve_failure_note(const std::filesystem::path& data_dir, std::int64_t task_id);
// The text, cut to the note's room at a character boundary.
Status write_failure_note(const std::filesystem::path& data_dir, std::int64_t task_id,
                          std::string_view text);
// The text written, or nothing (no note, or only the room set aside).
std::optional<std::string> read_failure_note(const std::filesystem::path& data_dir,
                                             std::int64_t task_id);
void remove_failure_note(const std::filesystem::path& data_dir, std::int64_t task_id);
void remove_failure_notes(const std::filesystem::path& data_dir);

}  // namespace bm::capture
