// Runs against a full or read-only disk, on small tmpfs mounts in a mount namespace of this
// process (skipped where that is not allowed) or through the export module's write fault: an
// "up" run that can no longer write fails with its cause and its TXT in reading order, one whose
// TXT cannot be put in order at all does not stay bottom-up for good, and a failure text that
// the store refuses reaches the row at the next start. An exports folder swapped for a link
// during a run does not redirect its writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "export/export.hpp"

#include "capture/capture_fixture.hpp"
#include "capture/failure_note.hpp"
#include "capture/recovery.hpp"

namespace bm::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kUpText =
    "昨天 18:42\n早上好\nBob 10:01\n今天有空吗\n10:05\nAlice\n有空\n下午 3:00 见\nBob\n好\n再见\n";

// Mounts made here are seen by this process only; empty when that is allowed.
std::string private_mounts() {
  static const std::string refused = []() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0)
      return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("mount: ") + std::strerror(errno);
    return "";
  }();
  return refused;
}

// A small tmpfs over `at` for the scope's life.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at);
    ok_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=512k") == 0;
  }
  ~SmallDisk() {
    if (ok_)
      ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  // Writes a filler file until no space is left.
  void fill() {
    int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string chunk(4096, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
  }
  void free_space() { fs::remove(at_ / "filler"); }
  bool set_read_only(bool ro) {
    return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | (ro ? MS_RDONLY : 0), "size=512k") ==
           0;
  }

 private:
  fs::path at_;
  bool ok_ = false;
};

std::shared_ptr<storage::Storage> open(const fs::path& dir) {
  auto s = storage::Storage::open(dir);
  if (!s.ok())
    throw std::runtime_error(s.error());
  return *s;
}

CaptureOptions chat_options(std::int64_t preset_id, const char* direction) {
  CaptureOptions o;
  o.region = Region{100, 200, Chat::kWidth, Chat::kView, std::nullopt};
  o.direction = direction;
  o.preset_id = preset_id;
  o.output_basename = "chat";
  o.scroll_units = 3;
  return o;
}

// The exports folder fills up, or turns read-only, after the last rows were appended: the run
// fails with the cause. On the full disk the TXT is put in order at once, over its own bytes;
// on the read-only one nothing can be written, the TXT is still known to be bottom-up, and the
// next start, with the folder writable again, puts it in order.
TEST(FullDisk, AnUpTxtIsInOrderAtOnceOrAtTheNextStartWhenNothingCanBeWritten) {
  if (auto refused = private_mounts(); !refused.empty())
    GTEST_SKIP() << refused;
  struct Case {
    bool read_only;
    std::string error;
  };
  const Case cases[] = {{false, std::strerror(ENOSPC)}, {true, std::strerror(EROFS)}};
  for (const Case& c : cases) {
    TempDir dir;
    SmallDisk exports(dir.path() / "exports");
    ASSERT_TRUE(exports.ok()) << std::strerror(errno);
    auto storage = open(dir.path());
    auto preset = storage->save_preset(PresetInput{"测试", 0, 100, 10, 0.5, 2, 2});
    ASSERT_TRUE(preset.ok());
    ScriptedBackend backend;
    backend.set_long_picture(Chat::standard().picture(140, 20));
    // Frame 6 ends the loop: every row is in the TXT by then. Its first capture is the tenth:
    // each frame after a scroll takes two.
    backend.before_capture([&](int call) {
      if (call != 10)
        return;
      if (c.read_only)
        ASSERT_TRUE(exports.set_read_only(true)) << std::strerror(errno);
      else
        exports.fill();
    });
    auto clock = std::make_shared<FakeClock>();
    RecordingSink sink(clock);
    capture::CaptureOrchestrator orch(clock);
    auto r = orch.run(sink, *storage, backend, chat_options(preset->id, "up"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    auto t = storage->get_task(1);
    ASSERT_TRUE(t.ok() && t->has_value());
    EXPECT_EQ((*t)->status, "failed");
    EXPECT_EQ((*t)->error_message, c.error);
    const fs::path txt = dir.path() / "exports" / "chat.txt";
    EXPECT_FALSE(fs::exists(dir.path() / "exports" / "chat.md"));
    if (!c.read_only) {
      EXPECT_EQ(read_file(txt), kUpText);
      auto next = capture::recover_interrupted_tasks(*storage);
      ASSERT_TRUE(next.ok()) << next.error();
      EXPECT_TRUE(next->txts.empty());
      continue;
    }
    EXPECT_NE(read_file(txt), kUpText);

    // Still no room: the next start leaves it listed for the one after.
    for (bool room : {false, true}) {
      if (room) {
        if (c.read_only)
          ASSERT_TRUE(exports.set_read_only(false));
        else
          exports.free_space();
      }
      auto next = capture::recover_interrupted_tasks(*storage);
      ASSERT_TRUE(next.ok()) << next.error();
      ASSERT_EQ(next->txts.size(), 1u) << room;
      capture::finish_recovery(*storage, next->txts);
      EXPECT_EQ(read_file(txt) == kUpText, room) << c.error << ", room " << room;
    }
    auto after = capture::recover_interrupted_tasks(*storage);
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(after->txts.empty());
  }
}

// The store's disk fills up during a run: the row cannot be finished, but the failure text
// goes to the note set aside at the start, and the next start writes it to the row.
TEST(FullDisk, AFailureTheStoreRefusedReachesTheRowAtTheNextStart) {
  if (auto refused = private_mounts(); !refused.empty())
    GTEST_SKIP() << refused;
  TempDir dir;
  SmallDisk data(dir.path() / "data");
  ASSERT_TRUE(data.ok()) << std::strerror(errno);
  auto storage = open(dir.path() / "data");
  // The TXT has room of its own: the store is what fails.
  SmallDisk exports(dir.path() / "data" / "exports");
  ASSERT_TRUE(exports.ok());
  auto preset = storage->save_preset(PresetInput{"测试", 0, 100, 10, 0.5, 2, 2});
  ASSERT_TRUE(preset.ok());
  ScriptedBackend backend;
  backend.set_long_picture(Chat::standard().picture(0, 20));
  backend.before_capture([&](int call) {
    if (call == 3)
      data.fill();
  });
  auto clock = std::make_shared<FakeClock>();
  RecordingSink sink(clock);
  capture::CaptureOrchestrator orch(clock);
  auto r = orch.run(sink, *storage, backend, chat_options(preset->id, "down"));
  ASSERT_FALSE(r.ok());
  const std::string cause = r.error();
  EXPECT_EQ(cause, "database or disk is full");
  auto t = storage->get_task(1);
  ASSERT_TRUE(t.ok() && t->has_value());
  EXPECT_EQ((*t)->status, "running");
  storage.reset();

  data.free_space();
  auto next = open(dir.path() / "data");
  auto rec = capture::recover_interrupted_tasks(*next);
  ASSERT_TRUE(rec.ok()) << rec.error();
  EXPECT_EQ(rec->interrupted, 1u);
  auto row = next->get_task(1);
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->status, "failed");
  EXPECT_EQ((*row)->error_message, cause);
  EXPECT_FALSE(fs::exists(dir.path() / "data" / capture::kFailureNotesDir / "1"));
}

// Runs one capture of the standard chat into dir with the preset "测试"; `during` is called
// before every capture with its number.
Result<capture::RunResult> run_chat(const fs::path& dir, const char* direction,
                                    std::function<void(int)> during = {}) {
  auto storage = open(dir);
  auto preset = storage->save_preset(PresetInput{"测试", 0, 100, 10, 0.5, 2, 2});
  if (!preset.ok())
    return make_error(preset.error());
  ScriptedBackend backend;
  const bool up = std::string(direction) == "up";
  backend.set_long_picture(Chat::standard().picture(up ? 140 : 0, 20));
  if (during)
    backend.before_capture(during);
  auto clock = std::make_shared<FakeClock>();
  RecordingSink sink(clock);
  capture::CaptureOrchestrator orch(clock);
  return orch.run(sink, *storage, backend, chat_options(preset->id, direction));
}

// The exports folder is replaced by a link to another folder during a run: the rows still to
// come, the Markdown and the JSON go where the run began (the folder, under its new name), not
// through the link; with the folder gone, the run fails with the cause.
TEST(SwappedFolder, ALinkPutInPlaceOfTheExportsFolderDoesNotRedirectTheRun) {
  TempDir reference;
  ASSERT_TRUE(run_chat(reference.path(), "down").ok());
  const fs::path ref = reference.path() / "exports";

  for (const char* direction : {"down", "up"}) {
    TempDir dir;
    const fs::path exports = dir.path() / "exports";
    const fs::path moved = dir.path() / "moved";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    TempDir up_reference;
    if (std::string(direction) == "up") {
      ASSERT_TRUE(run_chat(up_reference.path(), "up").ok());
    }
    const fs::path want = std::string(direction) == "up" ? up_reference.path() / "exports" : ref;
    auto r = run_chat(dir.path(), direction, [&](int call) {
      if (call != 3)
        return;
      fs::rename(exports, moved);
      fs::create_directory_symlink(elsewhere, exports);
    });
    ASSERT_TRUE(r.ok()) << direction << ": " << r.error();
    EXPECT_EQ(read_file(moved / "chat.txt"), read_file(want / "chat.txt")) << direction;
    EXPECT_EQ(read_file(moved / "chat.md"), read_file(want / "chat.md")) << direction;
    EXPECT_TRUE(fs::exists(moved / "chat.json")) << direction;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << direction;
  }

  // The folder removed and a link put in its place: the next append has nowhere to go.
  TempDir dir;
  const fs::path exports = dir.path() / "exports";
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  auto r = run_chat(dir.path(), "down", [&](int call) {
    if (call != 3)
      return;
    fs::remove_all(exports);
    fs::create_directory_symlink(elsewhere, exports);
  });
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasSubstr(std::strerror(ENOENT)));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Sets the export module's write fault for the scope.
struct WriteFault {
  explicit WriteFault(int err) { export_::set_write_fault_for_testing(err); }
  ~WriteFault() { export_::set_write_fault_for_testing(0); }
};

// No new bytes can be written any more (a full disk, without the mounts above): the run fails
// with the cause, an "up" TXT is in reading order at once and nothing waits for the next start.
TEST(FullDisk, AnUpRunThatCanNoLongerWriteFailsWithItsTxtInOrder) {
  TempDir reference;
  ASSERT_TRUE(run_chat(reference.path(), "up").ok());
  const std::string ordered = read_file(reference.path() / "exports" / "chat.txt");
  // The first captures of frames 3 and 6: each frame after a scroll takes two.
  for (int call : {4, 10}) {
    TempDir dir;
    std::optional<WriteFault> fault;
    auto r = run_chat(dir.path(), "up", [&](int n) {
      if (n == call)
        fault.emplace(ENOSPC);
    });
    ASSERT_FALSE(r.ok()) << call;
    EXPECT_THAT(r.error(), HasSubstr(std::strerror(ENOSPC))) << call;
    fault.reset();
    const std::string txt = read_file(dir.path() / "exports" / "chat.txt");
    // The rows written before the fault, top to bottom: the end of the whole text.
    ASSERT_FALSE(txt.empty()) << call;
    EXPECT_EQ(ordered.substr(ordered.size() - txt.size()), txt) << call;
    EXPECT_EQ(call == 10, txt == ordered) << call;
    EXPECT_FALSE(fs::exists(dir.path() / "exports" / "chat.md")) << call;
    auto storage = open(dir.path());
    auto t = storage->get_task(1);
    ASSERT_TRUE(t.ok() && t->has_value());
    EXPECT_EQ((*t)->status, "failed");
    EXPECT_THAT((*t)->error_message.value_or(""), HasSubstr(std::strerror(ENOSPC)));
    auto next = capture::recover_interrupted_tasks(*storage);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_TRUE(next->txts.empty()) << call;
  }
}

}  // namespace
}  // namespace bm::testing
