// A large TXT result (100 MB unless given) re-exported to JSON and Markdown as the command does
// (streamed), against the straightforward form (every line held, the whole document built in
// memory, then written); and the first screen of it read as the result view asks for it (one
// piece) against the whole file. Each step runs in a child process of its own, so its peak
// resident memory is its own. Prints times, peak memory and the ratios.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "export/export.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bm;

struct Measure {
  double seconds = 0;
  double peak_mb = 0;
  bool ok = false;
};

// Runs fn in a child; its wall time and the child's peak resident memory.
Measure in_child(const std::function<bool()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0)
    std::_Exit(fn() ? 0 : 1);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

void write_txt(const fs::path& path, std::size_t megabytes) {
  std::ofstream out(path, std::ios::binary);
  const char* rows[] = {"昨天 18:42",
                        "Alice",
                        "早上好，今天的会议改到下午三点，记得带上周的报告。",
                        "Bob 10:01",
                        "The build is green again after the fix to the parser.",
                        "好的，收到",
                        "https://example.com/a/long/link?with=query&and=more"};
  std::size_t written = 0, i = 0;
  while (written < megabytes * 1024 * 1024) {
    std::string line = std::string(rows[i % 7]) + " #" + std::to_string(i) + "\n";
    out << line;
    written += line.size();
    ++i;
  }
}

// The whole-in-memory form of the JSON re-export, as it was done before it was streamed.
bool json_in_memory(const fs::path& txt, const fs::path& json) {
  auto lines = export_::lines_from_txt(txt);
  if (!lines)
    return false;
  export_::ExportFrame frame{1, 0, {}};
  for (std::size_t i = 0; i < lines->size(); ++i)
    frame.lines.push_back(OcrLine{(*lines)[i], BBox{0, static_cast<double>(i), 0, 0}, 1.0});
  return export_::write_file_atomically(json, export_::json_document({frame})).ok();
}

bool read_whole(const fs::path& txt) {
  std::ifstream in(txt, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return !all.empty();
}

bool read_first_piece(const fs::path& txt) {
  std::ifstream in(txt, std::ios::binary);
  std::string piece(256 * 1024, '\0');
  in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
  return in.gcount() > 0;
}

void report(const char* what, const Measure& fast, const Measure& plain) {
  std::printf(
      "%-22s streamed/piece %7.2f s %8.1f MB | whole %7.2f s %8.1f MB | time x%.1f, memory "
      "x%.1f%s\n",
      what, fast.seconds, fast.peak_mb, plain.seconds, plain.peak_mb,
      plain.seconds / std::max(fast.seconds, 1e-6), plain.peak_mb / std::max(fast.peak_mb, 1e-6),
      fast.ok && plain.ok ? "" : "  (a step failed)");
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const fs::path dir =
      fs::temp_directory_path() / ("large-result-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path txt = dir / "result.txt";
  write_txt(txt, megabytes);
  std::printf("TXT of %.1f MB\n", static_cast<double>(fs::file_size(txt)) / (1024.0 * 1024.0));

  auto streamed_json = in_child([&] { return export_::re_export_from_txt(txt, "json").ok(); });
  const double json_mb =
      static_cast<double>(fs::file_size(dir / "result.json")) / (1024.0 * 1024.0);
  auto plain_json = in_child([&] { return json_in_memory(txt, dir / "plain.json"); });
  report("re-export to JSON", streamed_json, plain_json);
  std::printf("%-22s %.1f MB written\n", "", json_mb);

  auto streamed_md = in_child([&] { return export_::re_export_from_txt(txt, "markdown").ok(); });
  auto plain_md = in_child([&] {
    auto lines = export_::lines_from_txt(txt);
    return lines && export_::write_markdown(dir / "plain.md", *lines).ok();
  });
  report("re-export to Markdown", streamed_md, plain_md);

  auto piece = in_child([&] { return read_first_piece(txt); });
  auto whole = in_child([&] { return read_whole(txt); });
  report("first screen (read)", piece, whole);

  fs::remove_all(dir);
  return 0;
}
