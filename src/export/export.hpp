#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.hpp"
#include "models/result.hpp"

namespace bm::export_ {

// One record of the JSON export file.
struct ExportFrame {
  std::int64_t frame_no = 0;
  std::int64_t timestamp = 0;  // ms since the Unix epoch, UTC
  std::vector<OcrLine> lines;
  bool operator==(const ExportFrame&) const = default;
};

// Where a re-export put its result, and how many non-blank lines it holds.
struct ReExportResult {
  std::filesystem::path path;
  std::uint64_t line_count = 0;
};

// An open directory that result files are written in. Every operation given one goes through its
// handle, so the directory's path replaced since it was opened (by a link to somewhere else, say)
// cannot redirect a write: the files go on being written where the folder was opened.
class Folder {
 public:
  Folder() = default;
  // Opens the directory as its path leads now (links in it followed).
  static Result<Folder> open(const std::filesystem::path& dir);
  // The folder a file's path names as its parent ("." when it has none).
  static Result<Folder> parent_of(const std::filesystem::path& file);
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  Folder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// The operations below on a file named `name` in an open folder; the path forms open the file's
// parent folder for the one call.
Status ensure_output_path(const Folder& dir, const std::string& name);
Status append_txt(const Folder& dir, const std::string& name, const std::vector<std::string>& rows);
Result<std::vector<std::string>> lines_from_txt(const Folder& dir, const std::string& name);
Status write_markdown(const Folder& dir, const std::string& name,
                      const std::vector<std::string>& lines);
Status write_json(const Folder& dir, const std::string& name,
                  const std::vector<ExportFrame>& frames);
Status write_file_atomically(const Folder& dir, const std::string& name, std::string_view content);
// Replaces the file's content as write_file_atomically does; where no new file can be made (no
// room left, no permission in the folder) and the content is no longer than the file, its bytes
// are overwritten in place instead and the file cut to the content's length. A stop in the middle
// of that leaves the file partly rewritten.
Status replace_content(const Folder& dir, const std::string& name, std::string_view content);

// Creates the parent directories, then creates or empties the file.
Status ensure_output_path(const std::filesystem::path& path);

// Appends the rows, each ended by a line feed. No rows: the file is not touched.
Status append_txt(const std::filesystem::path& path, const std::vector<std::string>& rows);

// The file's non-blank lines, untouched; CR LF counts as a line end. Fails on invalid UTF-8.
Result<std::vector<std::string>> lines_from_txt(const std::filesystem::path& path);

// Rewrites the file with its non-blank lines in reverse order.
Status reverse_txt_lines(const std::filesystem::path& path);

// One trimmed item per non-blank line, timestamps as "## " headings, separated by empty lines.
Status write_markdown(const std::filesystem::path& path, const std::vector<std::string>& lines);

// True when the trimmed line looks like a chat timestamp.
bool is_timestamp_line(std::string_view line);

// The document {"frames": [...]} in the pretty layout, no line feed at the end.
std::string json_document(const std::vector<ExportFrame>& frames);
Status write_json(const std::filesystem::path& path, const std::vector<ExportFrame>& frames);

// Rebuilds a result from a TXT file: "txt" reports it, "markdown" writes the .md file beside it,
// anything else writes the .json file with synthetic boxes.
Result<ReExportResult> re_export_from_txt(const std::filesystem::path& txt_path,
                                          const std::string& format);

// Replaces the file's content whole: written to a temporary file in the same directory, flushed
// and renamed over the target, so that either the old or the new content is there.
Status write_file_atomically(const std::filesystem::path& path, std::string_view content);

// The lines as the TXT file holds them: each ended by a line feed.
std::string join_txt_lines(const std::vector<std::string>& lines);

// Test seam: while set (not 0), every write that adds bytes to a result file fails with this
// errno, as on a full disk; overwriting bytes a file already has still works.
void set_write_fault_for_testing(int err);

// Removes the temporary files that write_file_atomically left in dir when its process ended
// before the rename, except those of the process `own_pid`. Yields how many went.
std::size_t remove_leftover_temp_files(const std::filesystem::path& dir, int own_pid);

}  // namespace bm::export_
