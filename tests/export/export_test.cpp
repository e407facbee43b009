/*
 * Checks the export layer against real files in a temporary directory: how TXT rows are appended,
 * read, reversed and turned into Markdown and JSON, and how each writer reacts to bad paths,
 * symbolic links, FIFOs, size limits, a full disk and invalid UTF-8. Most tests build an input
 * with write_file, call one function and compare read_file output or the error text exactly, so
 * the expected strings here pin the formats and messages. Writers are expected to replace a file
 * whole through a temporary file whose name starts with ".tmp-", and several tests assert that
 * none is left behind. A Folder opened once is also expected to keep receiving writes whatever its
 * path later names.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>

#include "export/export.hpp"
#include "support/temp_dir.hpp"

namespace bm::export_ {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::read_file;
using testing::write_file;

// Each test gets a fresh TempDir; files() sorts the names so ElementsAre does not depend on the
// order the directory is read in.
class ExportFiles : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  testing::TempDir dir_;
};

// The first call creates all three missing parents and an empty file; the second shows that old
// rows in an existing file are cut away instead of kept.
TEST_F(ExportFiles, EnsureOutputPathCreatesParentsAndEmptiesTheFile) {
  fs::path p = at("a/b/c/out.txt");
  ASSERT_TRUE(ensure_output_path(p).ok());
  EXPECT_TRUE(fs::is_regular_file(p));
  EXPECT_EQ(read_file(p), "");

  write_file(p, "old rows\n");
  ASSERT_TRUE(ensure_output_path(p).ok());
  EXPECT_EQ(read_file(p), "");
}

// A regular file in place of a parent directory makes creation fail with ENOTDIR; the error text
// is the system's message and nothing is created under the blocker.
TEST_F(ExportFiles, EnsureOutputPathPassesTheSystemErrorOn) {
  write_file(at("blocker"), "x");
  auto s = ensure_output_path(at("blocker/exports/out.txt"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), std::generic_category().message(ENOTDIR));
  EXPECT_FALSE(fs::exists(at("blocker/exports")));
}

TEST_F(ExportFiles, AppendTxt) {
  fs::path p = at("t.txt");
  // An empty row list does nothing at all, so it does not even create the file.
  ASSERT_TRUE(append_txt(p, {}).ok());
  EXPECT_FALSE(fs::exists(p)) << "no rows must not create the file";

  write_file(p, "");
  ASSERT_TRUE(append_txt(p, {"a", "b"}).ok());
  EXPECT_EQ(read_file(p), "a\nb\n");
  ASSERT_TRUE(append_txt(p, {"c"}).ok());
  EXPECT_EQ(read_file(p), "a\nb\nc\n");

  // append_txt does not create a missing directory; it fails with the ENOENT message.
  auto s = append_txt(at("missing/t.txt"), {"x"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), std::generic_category().message(ENOENT));
}

TEST_F(ExportFiles, LinesFromTxtSplitsAndDropsBlankLines) {
  struct Case {
    std::string content;
    std::vector<std::string> want;
  };
  // CRLF and LF end lines, blank or white-space-only lines are dropped, kept lines keep their own
  // spaces ("  c  "), and a last line without a newline still counts.
  const Case cases[] = {
      {"a\r\nb\n\n  \n  c  ", {"a", "b", "  c  "}},
      {"", {}},
      {"\n\n", {}},
      {"x\n", {"x"}},
      {"\xE3\x80\x80\n\t \r\nz", {"z"}},  // U+3000 and tab/CR are white space
      {"a\rb\n", {"a\rb"}},               // a lone CR stays inside its line
      {"你好\r\n世界", {"你好", "世界"}},
  };
  for (const auto& c : cases) {
    write_file(at("l.txt"), c.content);
    auto lines = lines_from_txt(at("l.txt"));
    ASSERT_TRUE(lines.ok()) << lines.error();
    EXPECT_EQ(*lines, c.want) << c.content;
  }
}

TEST_F(ExportFiles, LinesFromTxtErrors) {
  auto missing = lines_from_txt(at("none.txt"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::generic_category().message(ENOENT));

  // A line that is not valid UTF-8 fails the whole read with this fixed text, even though the line
  // before it is fine.
  write_file(at("bad.txt"), "ok\n\xFF\xFE\n");
  auto bad = lines_from_txt(at("bad.txt"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "stream did not contain valid UTF-8");

  // A directory is refused; its exact message is checked in NoWriteOrReadOfAFileThatIsNotRegular.
  fs::create_directory(at("dir.txt"));
  EXPECT_FALSE(lines_from_txt(at("dir.txt")).ok());
}

TEST_F(ExportFiles, ReverseTxtLines) {
  write_file(at("r.txt"), "x\ny\nz\n");
  ASSERT_TRUE(reverse_txt_lines(at("r.txt")).ok());
  EXPECT_EQ(read_file(at("r.txt")), "z\ny\nx\n");

  // Reversal also normalises: "a\r\n\n  \nb" reads as rows a and b, so the result is "b\na\n" with
  // LF endings and a final newline.
  write_file(at("r.txt"), "a\r\n\n  \nb");
  ASSERT_TRUE(reverse_txt_lines(at("r.txt")).ok());
  EXPECT_EQ(read_file(at("r.txt")), "b\na\n");
  EXPECT_THAT(files(), ElementsAre("r.txt")) << "no temporary file is left behind";

  // A failed reversal must not create the file it could not read.
  EXPECT_FALSE(reverse_txt_lines(at("none.txt")).ok());
  EXPECT_FALSE(fs::exists(at("none.txt")));
}

TEST_F(ExportFiles, WriteMarkdown) {
  struct Case {
    std::vector<std::string> lines;
    std::string want;
  };
  // "昨天 18:42" is a timestamp line and becomes a "## " heading; other rows are trimmed, blank rows
  // dropped, paragraphs separated by one empty line, and the file ends with one newline. No rows
  // at all still give a single "\n".
  const Case cases[] = {
      {{"昨天 18:42", "  hello  ", "", "world"}, "## 昨天 18:42\n\nhello\n\nworld\n"},
      {{}, "\n"},
      {{"", "  ", "\t"}, "\n"},
      {{" 2024-05-01 09:30 "}, "## 2024-05-01 09:30\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_markdown(at("m.md"), c.lines).ok());
    EXPECT_EQ(read_file(at("m.md")), c.want);
  }
  EXPECT_THAT(files(), ElementsAre("m.md"));
}

TEST(IsTimestampLine, Table) {
  struct Case {
    const char* line;
    bool want;
  };
  // Only these outcomes are fixed: a lone "09:30" or a date without a time is false, while the
  // same time shape after other text is true, even in "Score 3:2 - final"; full-width digits and
  // Chinese numerals are false.
  const Case cases[] = {
      {"昨天 18:42", true},
      {"2024-05-01 09:30", true},
      {"05/01 9:30", true},
      {"  下午 3:05  ", true},
      {"凌晨 0:10", true},
      {"Score 3:2 - final", true},
      {"09:30", false},
      {"Note: 3 items", false},
      {"昨天１８：４２", false},
      {"昨天 十八点", false},
      {"2024-05-01", false},
      {"a:b-c", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_timestamp_line(c.line), c.want) << c.line;
}

// An empty list still has the "frames" key, and the document ends without a newline.
TEST(JsonDocument, EmptyFrameList) {
  EXPECT_EQ(json_document({}), "{\n  \"frames\": []\n}");
}

TEST(JsonDocument, PrettyLayout) {
  // Frames are {frame_no, timestamp, lines}; a line is {text, {x, y, w, h}, confidence}.
  std::vector<ExportFrame> frames{
      {3, 1700000000123, {{"你好 \"x\"", {1.5, 2, 30, 14}, 0.75}, {"b", {0, 20, 5, 14}, 1.0}}},
      {4, 1700000000456, {}},
  };
  EXPECT_EQ(json_document(frames), R"({
  "frames": [
    {
      "frame_no": 3,
      "timestamp": 1700000000123,
      "lines": [
        {
          "text": "你好 \"x\"",
          "bbox": {
            "x": 1.5,
            "y": 2,
            "w": 30,
            "h": 14
          },
          "confidence": 0.75
        },
        {
          "text": "b",
          "bbox": {
            "x": 0,
            "y": 20,
            "w": 5,
            "h": 14
          },
          "confidence": 1
        }
      ]
    },
    {
      "frame_no": 4,
      "timestamp": 1700000000456,
      "lines": []
    }
  ]
})");
}

TEST_F(ExportFiles, WriteJsonHasNoFinalLineFeed) {
  ASSERT_TRUE(write_json(at("f.json"), {}).ok());
  EXPECT_EQ(read_file(at("f.json")), "{\n  \"frames\": []\n}");
}

TEST_F(ExportFiles, ReExportTxtReportsTheFileAndWritesNothing) {
  write_file(at("run.txt"), "a\n  \n b \nc");
  // For "txt" nothing is written: the result names the source file, and line_count counts its
  // three non-blank rows out of four.
  auto r = re_export_from_txt(at("run.txt"), "txt");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->path, at("run.txt"));
  EXPECT_EQ(r->line_count, 3u);
  EXPECT_THAT(files(), ElementsAre("run.txt"));
}

TEST_F(ExportFiles, ReExportOfAMissingFile) {
  auto r = re_export_from_txt(at("gone.txt"), "markdown");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "未找到 TXT 导出文件：" + at("gone.txt").string());

  // A byte that is not UTF-8 in the path shows up in the message as the replacement character
  // U+FFFD.
  auto bad = re_export_from_txt(at("gone\xFF.txt"), "txt");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "未找到 TXT 导出文件：" + (dir_.path() / "gone\xEF\xBF\xBD.txt").string());
}

// A re-export to JSON makes one frame numbered 1 whose lines are the trimmed rows, each with a box
// of y equal to its index, all else 0, and confidence 1.
TEST_F(ExportFiles, ReExportJsonHasSyntheticBoxes) {
  write_file(at("run.txt"), "one\n  two  \nthree\n");
  auto r = re_export_from_txt(at("run.txt"), "json");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->path, at("run.json"));
  EXPECT_EQ(r->line_count, 3u);
  std::string doc = read_file(at("run.json"));
  auto ts_pos = doc.find("\"timestamp\": ");
  ASSERT_NE(ts_pos, std::string::npos);
  // The timestamp is taken at write time, so it is read back from the file; 13 is the length of
  // "\"timestamp\": ".
  std::int64_t ts = std::stoll(doc.substr(ts_pos + 13));
  ExportFrame want{1, ts, {}};
  const char* texts[] = {"one", "two", "three"};
  for (int i = 0; i < 3; ++i)
    want.lines.push_back({texts[i], {0, static_cast<double>(i), 0, 0}, 1.0});
  EXPECT_EQ(doc, json_document({want}));
  // The value is in milliseconds since the epoch, so any current time is above this bound.
  EXPECT_GT(ts, 1600000000000);
}

// Format names are matched case-sensitively: only "txt" and "markdown" choose other outputs;
// "Markdown", "TXT", empty and unknown names all write JSON.
TEST_F(ExportFiles, ReExportOtherFormatsWriteJson) {
  write_file(at("run.txt"), "x\n");
  for (const char* format : {"Markdown", "TXT", "", "pdf"}) {
    // Removing run.json first proves that this very call wrote it.
    fs::remove(at("run.json"));
    auto r = re_export_from_txt(at("run.txt"), format);
    ASSERT_TRUE(r.ok()) << format;
    EXPECT_EQ(r->path, at("run.json")) << format;
    EXPECT_TRUE(fs::exists(at("run.json"))) << format;
  }
}

// A blank row in the TXT file is dropped, so re-exporting gives the same Markdown as writing the
// three rows directly.
TEST_F(ExportFiles, ReExportMarkdownMatchesTheRunsOwnMarkdown) {
  std::vector<std::string> rows{"昨天 18:42", "  Alice  ", "hi there"};
  write_file(at("run.txt"), "昨天 18:42\n  Alice  \n\nhi there\n");
  ASSERT_TRUE(write_markdown(at("own.md"), rows).ok());
  auto r = re_export_from_txt(at("run.txt"), "markdown");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->path, at("run.md"));
  EXPECT_EQ(r->line_count, 3u);
  EXPECT_EQ(read_file(at("run.md")), read_file(at("own.md")));
}

// Only blank rows: a count of 0, a Markdown file of one "\n" and one JSON frame with an empty
// "lines" list.
TEST_F(ExportFiles, ReExportOfBlankLinesOnly) {
  write_file(at("blank.txt"), "\n  \n\t\n");
  auto md = re_export_from_txt(at("blank.txt"), "markdown");
  ASSERT_TRUE(md.ok());
  EXPECT_EQ(md->line_count, 0u);
  EXPECT_EQ(read_file(at("blank.md")), "\n");
  auto js = re_export_from_txt(at("blank.txt"), "json");
  ASSERT_TRUE(js.ok());
  EXPECT_EQ(js->line_count, 0u);
  EXPECT_NE(read_file(at("blank.json")).find("\"lines\": []"), std::string::npos);
}

// The extension is appended to a name that has none, not put in place of part of it.
TEST_F(ExportFiles, ReExportAddsTheExtensionToAPathWithoutOne) {
  write_file(at("notes"), "x\n");
  auto md = re_export_from_txt(at("notes"), "markdown");
  ASSERT_TRUE(md.ok());
  EXPECT_EQ(md->path, at("notes.md"));
  auto js = re_export_from_txt(at("notes"), "json");
  ASSERT_TRUE(js.ok());
  EXPECT_EQ(js->path, at("notes.json"));
}

// The read fails before anything is written, so no Markdown file appears.
TEST_F(ExportFiles, ReExportOfInvalidUtf8FailsWithTheReadError) {
  write_file(at("bad.txt"), "\xC3\x28\n");
  auto r = re_export_from_txt(at("bad.txt"), "markdown");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");
  EXPECT_FALSE(fs::exists(at("bad.md")));
}

// No writer follows a symbolic link at the result's name, to a file or to nowhere: the link and
// what it points at stay as they were.
TEST_F(ExportFiles, NoWriteGoesThroughASymbolicLink) {
  struct Case {
    std::string name;
    std::function<Status(const fs::path&)> write;
    bool reads_first = false;  // a link to nowhere then fails the read
  };
  const Case cases[] = {
      {"ensure.txt", [](const fs::path& p) { return ensure_output_path(p); }},
      {"append.txt", [](const fs::path& p) { return append_txt(p, {"row"}); }},
      {"reverse.txt", [](const fs::path& p) { return reverse_txt_lines(p); }, true},
      {"notes.md", [](const fs::path& p) { return write_markdown(p, {"row"}); }},
      {"frames.json", [](const fs::path& p) { return write_json(p, {}); }},
  };
  fs::create_directories(at("elsewhere"));
  fs::create_directories(at("exports"));
  for (const Case& c : cases) {
    // Each writer meets a link to an existing file and a dangling link; for a dangling one the
    // test checks that no target file is created.
    for (bool dangling : {false, true}) {
      fs::path victim = at("elsewhere") / ((dangling ? "gone-" : "victim-") + c.name);
      if (!dangling)
        write_file(victim, "victim\n");
      fs::path link = at("exports") / c.name;
      // The link name is reused by the second pass, and create_symlink fails if the name is
      // already taken.
      fs::remove(link);
      fs::create_symlink(victim, link);
      Status s = c.write(link);
      ASSERT_FALSE(s.ok()) << c.name;
      // reverse_txt_lines reads first, so a dangling link fails at the read with another message,
      // which is not pinned here.
      if (!(dangling && c.reads_first)) {
        EXPECT_EQ(s.error(), "输出文件是符号链接，不会写入：" + link.string()) << c.name;
      }
      EXPECT_TRUE(fs::is_symlink(link)) << c.name;
      if (dangling)
        EXPECT_FALSE(fs::exists(victim)) << c.name;
      else
        EXPECT_EQ(read_file(victim), "victim\n") << c.name;
    }
  }
  // The re-export writes beside a TXT file: a link at its Markdown or JSON name is refused too.
  write_file(at("exports/r.txt"), "a\n");
  // These targets still hold "victim\n" from the loop above, so any write through the links would
  // show.
  fs::create_symlink(at("elsewhere/victim-notes.md"), at("exports/r.md"));
  fs::create_symlink(at("elsewhere/victim-frames.json"), at("exports/r.json"));
  EXPECT_FALSE(re_export_from_txt(at("exports/r.txt"), "markdown").ok());
  EXPECT_FALSE(re_export_from_txt(at("exports/r.txt"), "json").ok());
  EXPECT_EQ(read_file(at("elsewhere/victim-notes.md")), "victim\n");
  EXPECT_EQ(read_file(at("elsewhere/victim-frames.json")), "victim\n");
  // Only the temporary files of refused writes would be left: there are none.
  for (const auto& e : fs::directory_iterator(at("exports")))
    EXPECT_EQ(e.path().filename().string().rfind(".tmp-", 0), std::string::npos) << e.path();
}

// A FIFO, or a directory, at the result's name is refused at once: a FIFO with no reader would
// hold the open for ever. It stays as it was.
TEST_F(ExportFiles, NoWriteOrReadOfAFileThatIsNotRegular) {
  struct Case {
    std::string name;
    std::function<Status(const fs::path&)> call;
    const char* verb;
  };
  // Turns a result into a Status with the same error text, so the two reading functions fit the
  // same table as the writers.
  auto status_of = [](auto r) -> Status { return r ? Status{} : Status{Error{r.error()}}; };
  const Case cases[] = {
      {"ensure.txt", [](const fs::path& p) { return ensure_output_path(p); }, "写入"},
      {"append.txt", [](const fs::path& p) { return append_txt(p, {"row"}); }, "写入"},
      {"reverse.txt", [](const fs::path& p) { return reverse_txt_lines(p); }, "读取"},
      {"read.txt", [&](const fs::path& p) { return status_of(lines_from_txt(p)); }, "读取"},
      {"again.txt", [&](const fs::path& p) { return status_of(re_export_from_txt(p, "json")); },
       "读取"},
      {"notes.md", [](const fs::path& p) { return write_markdown(p, {"row"}); }, "写入"},
      {"frames.json", [](const fs::path& p) { return write_json(p, {}); }, "写入"},
  };
  for (const Case& c : cases) {
    for (bool fifo : {true, false}) {
      fs::path path = at(c.name);
      // Clears the FIFO or directory left by the previous pass at this name.
      fs::remove_all(path);
      if (fifo)
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << c.name;
      else
        fs::create_directory(path);
      Status s = c.call(path);
      ASSERT_FALSE(s.ok()) << c.name;
      // Functions that read first report "读取", the writers "写入"; either way the message ends with
      // the path.
      EXPECT_EQ(s.error(),
                std::string("输出文件不是普通文件，不会") + c.verb + "：" + path.string())
          << c.name << (fifo ? " fifo" : " directory");
      EXPECT_EQ(fs::status(path).type(), fifo ? fs::file_type::fifo : fs::file_type::directory)
          << c.name;
    }
  }
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename().string().rfind(".tmp-", 0), std::string::npos) << e.path();
}

// The temporary file's name does not grow with the target's: a name at the limit is written.
TEST_F(ExportFiles, ATargetNamedAtTheFileNameLimitIsWrittenWhole) {
  // 250 characters plus ".json" make 255, a common file-name limit; a temporary name built by
  // adding to this one would be too long.
  const std::string name = std::string(255 - 5, 'n') + ".json";
  ASSERT_TRUE(write_json(at(name), {}).ok());
  EXPECT_EQ(read_file(at(name)), json_document({}));
  write_file(at(std::string(255 - 4, 't') + ".txt"), "a\nb\n");
  ASSERT_TRUE(reverse_txt_lines(at(std::string(255 - 4, 't') + ".txt")).ok());
  EXPECT_EQ(read_file(at(std::string(255 - 4, 't') + ".txt")), "b\na\n");
  // Only the two targets remain in the directory.
  EXPECT_EQ(files().size(), 2u) << "no temporary file left";
}

// A write that fails half-way (here: the file size limit) keeps the old content whole.
TEST_F(ExportFiles, FailedRewriteKeepsTheOldContent) {
  const std::string old_md = "## 昨天 18:42\n\nkept\n";
  write_file(at("m.md"), old_md);
  write_file(at("r.txt"), "x\ny\nz\n");
  std::string big_txt;
  for (int i = 0; i < 20; ++i)
    big_txt += "row " + std::to_string(i) + "\n";
  write_file(at("big.txt"), big_txt);
  // The file size limit and the ignored signal must affect only the child, so the writes run in a
  // forked process.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Ignored, SIGXFSZ no longer kills the process when it goes past the limit; the write fails
    // with EFBIG instead.
    std::signal(SIGXFSZ, SIG_IGN);
    // 64 bytes soft and hard: r.txt has 6 bytes and can be rewritten, big.txt has 10 rows of 6
    // bytes and 10 of 7, 130 bytes, and cannot.
    rlimit lim{64, 64};
    setrlimit(RLIMIT_FSIZE, &lim);
    std::vector<std::string> big(100, "a long line of text that does not fit");
    auto md = write_markdown(at("m.md"), big);
    auto json = write_json(at("j.json"), {{1, 0, {{"t", {}, 1}, {"t", {}, 1}, {"t", {}, 1}}}});
    // A rewrite that fits still works under the limit.
    auto rev = reverse_txt_lines(at("r.txt"));
    // One that does not fit fails and keeps the old rows.
    auto rev_big = reverse_txt_lines(at("big.txt"));
    // The child reports through its exit code because assertions made in it would not reach the
    // parent's test result.
    bool want = !md.ok() && md.error() == std::generic_category().message(EFBIG) && !json.ok() &&
                rev.ok() && !rev_big.ok();
    // _exit skips the exit handlers and buffered output copied from the parent, so they are not
    // run or flushed twice.
    _exit(want ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(at("m.md")), old_md);
  EXPECT_EQ(read_file(at("r.txt")), "z\ny\nx\n");
  EXPECT_EQ(read_file(at("big.txt")), big_txt);
  EXPECT_THAT(files(), ElementsAre("big.txt", "m.md", "r.txt")) << "no temporary or torn file";
}

// Large enough for the output's and the reader's pieces (1 MiB) to end inside lines and inside
// characters: the streamed files are the same as the documents built whole.
TEST_F(ExportFiles, StreamedFilesAreTheDocumentsBuiltWhole) {
  std::string txt;
  std::vector<std::string> kept;
  // At least 3 MiB, so the 1 MiB pieces end inside lines and inside three-byte Chinese characters;
  // every fifth row looks like a timestamp, every seventh ends with CRLF and every eleventh is
  // followed by blank rows.
  for (int i = 0; txt.size() < 3u * 1024 * 1024; ++i) {
    std::string line = i % 5 == 0 ? "昨天 18:" + std::to_string(10 + i % 50)
                                  : "  行 " + std::to_string(i) + " 文本 text \"q\"  ";
    txt += line + (i % 7 == 0 ? "\r\n" : "\n");
    // The expected row is the line with its spaces trimmed at both ends.
    kept.emplace_back(line.substr(line.find_first_not_of(' '),
                                  line.find_last_not_of(' ') - line.find_first_not_of(' ') + 1));
    if (i % 11 == 0)
      txt += "   \n\n";
  }
  txt += "末行 without a line feed";
  kept.emplace_back("末行 without a line feed");
  write_file(at("big.txt"), txt);

  auto json = re_export_from_txt(at("big.txt"), "json");
  ASSERT_TRUE(json.ok()) << json.error();
  EXPECT_EQ(json->line_count, kept.size());
  std::string doc = read_file(at("big.json"));
  const auto ts = std::stoll(doc.substr(doc.find("\"timestamp\": ") + 13));
  ExportFrame want{1, ts, {}};
  for (std::size_t i = 0; i < kept.size(); ++i)
    want.lines.push_back({kept[i], {0, static_cast<double>(i), 0, 0}, 1.0});
  // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing two documents of several
  // megabytes.
  EXPECT_TRUE(doc == json_document({want})) << "the JSON differs";

  auto md = re_export_from_txt(at("big.txt"), "markdown");
  ASSERT_TRUE(md.ok()) << md.error();
  EXPECT_EQ(md->line_count, kept.size());
  ASSERT_TRUE(write_markdown(at("whole.md"), kept).ok());
  EXPECT_TRUE(read_file(at("big.md")) == read_file(at("whole.md"))) << "the Markdown differs";

  // A run's frames, several of them past a piece.
  std::vector<ExportFrame> frames;
  // Three frames of 20000 lines each pass a piece boundary; the empty fourth frame checks the end
  // of the list.
  for (int f = 0; f < 3; ++f) {
    ExportFrame frame{f + 1, 1000 + f, {}};
    for (std::size_t i = 0; i < 20000; ++i)
      frame.lines.push_back({kept[i], {1.5, static_cast<double>(i), 30, 12.25}, 0.875});
    frames.push_back(std::move(frame));
  }
  frames.push_back(ExportFrame{4, 2000, {}});
  ASSERT_TRUE(write_json(at("run.json"), frames).ok());
  EXPECT_TRUE(read_file(at("run.json")) == json_document(frames)) << "the run's JSON differs";
}

// A byte that is not UTF-8 only after 2 MiB of good rows: the failure comes once output is already
// under way, yet the old bad.json must stay whole.
TEST_F(ExportFiles, ReExportOfInvalidUtf8PastTheFirstPieceWritesNothing) {
  std::string txt(2u * 1024 * 1024, 'a');
  // A newline at every 80th byte gives rows of 79 'a' characters.
  for (std::size_t i = 79; i < txt.size(); i += 80)
    txt[i] = '\n';
  txt += "bad \xff byte\n";
  write_file(at("bad.txt"), txt);
  write_file(at("bad.json"), "old");
  auto r = re_export_from_txt(at("bad.txt"), "json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_file(at("bad.json")), "old");
  EXPECT_THAT(files(), ElementsAre("bad.json", "bad.txt")) << "no temporary file left";
}

// A folder once opened keeps receiving the writes made through it, whatever its path names
// later; a folder removed takes no new file.
TEST_F(ExportFiles, WritesThroughAnOpenFolderStayInIt) {
  fs::create_directories(at("exports"));
  fs::create_directories(at("elsewhere"));
  // The open Folder holds on to the directory itself, not to its path.
  auto folder = Folder::open(at("exports"));
  ASSERT_TRUE(folder.ok()) << folder.error();
  ASSERT_TRUE(ensure_output_path(*folder, "run.txt").ok());
  ASSERT_TRUE(append_txt(*folder, "run.txt", {"a"}).ok());
  // The old name now leads elsewhere through a link, yet every write below must land in the
  // renamed directory.
  fs::rename(at("exports"), at("moved"));
  fs::create_directory_symlink(at("elsewhere"), at("exports"));
  ASSERT_TRUE(append_txt(*folder, "run.txt", {"b"}).ok());
  ASSERT_TRUE(write_markdown(*folder, "run.md", {"a", "b"}).ok());
  ASSERT_TRUE(write_json(*folder, "run.json", {}).ok());
  auto lines = lines_from_txt(*folder, "run.txt");
  ASSERT_TRUE(lines.ok()) << lines.error();
  EXPECT_THAT(*lines, ElementsAre("a", "b"));
  EXPECT_EQ(read_file(at("moved/run.txt")), "a\nb\n");
  EXPECT_EQ(read_file(at("moved/run.md")), "a\n\nb\n");
  EXPECT_TRUE(fs::exists(at("moved/run.json")));
  EXPECT_TRUE(fs::is_empty(at("elsewhere")));

  // Once the directory is gone a write through the Folder fails with ENOENT instead of making a
  // new file.
  fs::remove_all(at("moved"));
  auto s = append_txt(*folder, "run.txt", {"c"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), std::generic_category().message(ENOENT));
}

// With no room for a new file, a replacement no longer than the file goes over its own bytes;
// a longer one fails with the cause and leaves the file as it was.
TEST_F(ExportFiles, ReplaceContentGoesInPlaceWhenNoNewFileCanBeWritten) {
  auto folder = Folder::open(dir_.path());
  ASSERT_TRUE(folder.ok());
  write_file(at("t.txt"), "c\r\nb\n\na\n");
  // From here new files cannot be written; they fail with ENOSPC.
  set_write_fault_for_testing(ENOSPC);
  // The 6 new bytes fit in the 8 bytes of "c\r\nb\n\na\n", so they are written over the file in
  // place and the file ends after them.
  auto shorter = replace_content(*folder, "t.txt", "a\nb\nc\n");
  auto longer = append_txt(*folder, "t.txt", {"more"});
  auto too_long = replace_content(*folder, "t.txt", "a longer text than the file\n");
  // Reset before any ASSERT below can return early, so the fault never outlives this test.
  set_write_fault_for_testing(0);
  ASSERT_TRUE(shorter.ok()) << shorter.error();
  EXPECT_EQ(read_file(at("t.txt")), "a\nb\nc\n");
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error(), std::generic_category().message(ENOSPC));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), std::generic_category().message(ENOSPC));
  EXPECT_EQ(read_file(at("t.txt")), "a\nb\nc\n");
  EXPECT_THAT(files(), ElementsAre("t.txt")) << "no temporary file left";
}

}  // namespace
}  // namespace bm::export_
