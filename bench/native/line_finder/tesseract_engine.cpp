#include "line_finder/tesseract_engine.hpp"

#include <dlfcn.h>
#include <tesseract/capi.h>
#include <unicode/utf8.h>

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace bm::native::system {

namespace {

// The C interface of libtesseract, loaded at run time so that OpenMP, which the library pulls
// in, reads its thread limit only after we have set it.
struct TessApi {
#define BM_TESS_FN(name) decltype(&::name) name = nullptr
  BM_TESS_FN(TessVersion);
  BM_TESS_FN(TessBaseAPICreate);
  BM_TESS_FN(TessBaseAPIDelete);
  BM_TESS_FN(TessBaseAPIInit3);
  BM_TESS_FN(TessBaseAPISetVariable);
  BM_TESS_FN(TessBaseAPISetPageSegMode);
  BM_TESS_FN(TessBaseAPISetImage);
  BM_TESS_FN(TessBaseAPISetSourceResolution);
  BM_TESS_FN(TessBaseAPIRecognize);
  BM_TESS_FN(TessBaseAPIGetIterator);
  BM_TESS_FN(TessBaseAPIClear);
  BM_TESS_FN(TessResultIteratorDelete);
  BM_TESS_FN(TessResultIteratorCopy);
  BM_TESS_FN(TessResultIteratorGetPageIterator);
  BM_TESS_FN(TessResultIteratorNext);
  BM_TESS_FN(TessResultIteratorGetUTF8Text);
  BM_TESS_FN(TessResultIteratorConfidence);
  BM_TESS_FN(TessPageIteratorBoundingBox);
  BM_TESS_FN(TessPageIteratorIsAtFinalElement);
  BM_TESS_FN(TessDeleteText);
#undef BM_TESS_FN
  std::string error;
};

const TessApi& tess_api() {
  static TessApi api;
  static std::once_flag once;
  std::call_once(once, [] {
    // One OpenMP thread per engine: more bring no speed and contend across engines. The
    // application sets it before its first thread starts; writing the environment here, while
    // GTK's and WebKit's threads read it, would race, so only a process that has not set it
    // (a test, a benchmark) gets it here.
    if (std::getenv("OMP_THREAD_LIMIT") == nullptr)
      setenv("OMP_THREAD_LIMIT", "1", 1);
    void* lib = dlopen("libtesseract.so.5", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      api.error = why != nullptr ? why : "libtesseract.so.5 not found";
      return;
    }
    bool complete = true;
    auto load = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      complete = complete && fn != nullptr;
    };
#define BM_TESS_LOAD(name) load(api.name, #name)
    BM_TESS_LOAD(TessVersion);
    BM_TESS_LOAD(TessBaseAPICreate);
    BM_TESS_LOAD(TessBaseAPIDelete);
    BM_TESS_LOAD(TessBaseAPIInit3);
    BM_TESS_LOAD(TessBaseAPISetVariable);
    BM_TESS_LOAD(TessBaseAPISetPageSegMode);
    BM_TESS_LOAD(TessBaseAPISetImage);
    BM_TESS_LOAD(TessBaseAPISetSourceResolution);
    BM_TESS_LOAD(TessBaseAPIRecognize);
    BM_TESS_LOAD(TessBaseAPIGetIterator);
    BM_TESS_LOAD(TessBaseAPIClear);
    BM_TESS_LOAD(TessResultIteratorDelete);
    BM_TESS_LOAD(TessResultIteratorCopy);
    BM_TESS_LOAD(TessResultIteratorGetPageIterator);
    BM_TESS_LOAD(TessResultIteratorNext);
    BM_TESS_LOAD(TessResultIteratorGetUTF8Text);
    BM_TESS_LOAD(TessResultIteratorConfidence);
    BM_TESS_LOAD(TessPageIteratorBoundingBox);
    BM_TESS_LOAD(TessPageIteratorIsAtFinalElement);
    BM_TESS_LOAD(TessDeleteText);
#undef BM_TESS_LOAD
    if (!complete)
      api.error = "libtesseract.so.5 lacks part of its C interface";
  });
  return api;
}
}  // namespace

// An engine with the models loaded.
struct Engine {
  const TessApi* api = nullptr;
  TessBaseAPI* handle = nullptr;
  ~Engine() {
    if (handle != nullptr)
      api->TessBaseAPIDelete(handle);
  }
};

namespace {

bool is_cjk(char32_t c) {
  return (c >= 0x2E80 && c <= 0x2FDF) ||  // radicals
         (c >= 0x3000 && c <= 0x303F) ||  // CJK punctuation
         (c >= 0x3040 && c <= 0x30FF) ||  // kana
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFFEF) ||  // full-width forms
         (c >= 0x20000 && c <= 0x3FFFF);
}

tesseract::PageSegMode page_mode(EngineMode mode) {
  switch (mode) {
    case EngineMode::kSingleLine:
      return tesseract::PSM_SINGLE_LINE;
    case EngineMode::kRawLine:
      return tesseract::PSM_RAW_LINE;
    case EngineMode::kSingleColumn:
      return tesseract::PSM_SINGLE_COLUMN;
    case EngineMode::kSingleBlock:
      return tesseract::PSM_SINGLE_BLOCK;
    case EngineMode::kSparseText:
      return tesseract::PSM_SPARSE_TEXT;
    case EngineMode::kAutomatic:
      break;
  }
  return tesseract::PSM_AUTO;
}

}  // namespace

namespace {

std::unique_ptr<Engine> new_engine(const TessApi& api, const std::string& languages,
                                   std::string& error) {
  // Loading the models writes parameters the engines share: one thread at a time.
  static std::mutex setup_mutex;
  std::lock_guard lock(setup_mutex);
  auto engine = std::make_unique<Engine>();
  engine->api = &api;
  engine->handle = api.TessBaseAPICreate();
  if (engine->handle == nullptr) {
    error = "no engine";
    return nullptr;
  }
  if (api.TessBaseAPIInit3(engine->handle, nullptr, languages.c_str()) != 0) {
    error = "cannot load the models " + languages;
    return nullptr;
  }
  // Keeps Chinese free of the spaces the engine otherwise puts between characters.
  api.TessBaseAPISetVariable(engine->handle, "preserve_interword_spaces", "1");
  api.TessBaseAPISetVariable(engine->handle, "debug_file", "/dev/null");
  return engine;
}

// The process's engines, lent to one job at a time. The engines beyond the first of each set
// of models go once none has been lent for kSpareEngineLife, and the heap they held is given
// back to the system. Made after the library is loaded, so that at exit the engines end before
// the library's own statics do.
class EngineCache {
 public:
  explicit EngineCache(const TessApi& api) : api_(api) {}

  ~EngineCache() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (reaper_.joinable())
      reaper_.join();
  }

  std::unique_ptr<Engine> take(const std::string& languages, std::string& error) {
    {
      std::lock_guard lock(mutex_);
      auto& idle = idle_[languages];
      if (!idle.empty()) {
        auto engine = std::move(idle.back());
        idle.pop_back();
        ++lent_;
        return engine;
      }
    }
    auto engine = new_engine(api_, languages, error);
    if (engine) {
      std::lock_guard lock(mutex_);
      ++held_;
      ++lent_;
    }
    return engine;
  }

  void give_back(const std::string& languages, std::unique_ptr<Engine> engine) {
    std::lock_guard lock(mutex_);
    idle_[languages].push_back(std::move(engine));
    --lent_;
    last_return_ = std::chrono::steady_clock::now();
    if (!reaper_.joinable() && spares() > 0) {
      try {
        reaper_ = std::thread([this] { reap(); });
      } catch (const std::system_error&) {
        // The spares stay until release_spare_engines is called.
      }
    }
    wake_.notify_all();
  }

  int held() {
    std::lock_guard lock(mutex_);
    return held_;
  }

  void release_spares() {
    std::unique_lock lock(mutex_);
    release_spares(lock);
  }

 private:
  // The idle engines beyond the first of each set of models, under the mutex.
  int spares() const {
    int n = 0;
    for (const auto& [languages, idle] : idle_)
      n += std::max(0, static_cast<int>(idle.size()) - 1);
    return n;
  }

  void release_spares(std::unique_lock<std::mutex>& lock) {
    std::vector<std::unique_ptr<Engine>> gone;
    for (auto& [languages, idle] : idle_) {
      while (idle.size() > 1) {
        gone.push_back(std::move(idle.back()));
        idle.pop_back();
      }
    }
    held_ -= static_cast<int>(gone.size());
    if (gone.empty())
      return;
    lock.unlock();
    gone.clear();
    // Freed heap stays with the process until it is trimmed.
    malloc_trim(0);
    lock.lock();
  }

  void reap() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (spares() == 0 || lent_ > 0) {
        wake_.wait(lock);
        continue;
      }
      const auto due = last_return_ + kSpareEngineLife;
      if (std::chrono::steady_clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      release_spares(lock);
    }
  }

  const TessApi& api_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, std::vector<std::unique_ptr<Engine>>> idle_;
  int held_ = 0;
  int lent_ = 0;
  std::chrono::steady_clock::time_point last_return_;
  bool stopping_ = false;
  std::thread reaper_;
};

// The cache, made once the library has loaded; nullptr with the reason when it cannot load.
EngineCache* engine_cache(std::string& error) {
  const TessApi& api = tess_api();
  if (!api.error.empty()) {
    error = api.error;
    return nullptr;
  }
  static EngineCache cache(api);
  return &cache;
}

}  // namespace

EngineLease::EngineLease(EngineLease&& other) noexcept = default;

EngineLease::~EngineLease() {
  if (engine_) {
    std::string ignored;
    engine_cache(ignored)->give_back(languages_, std::move(engine_));
  }
}

EngineLease lend_engine(const std::string& languages, std::string& error) {
  EngineLease lease;
  EngineCache* cache = engine_cache(error);
  if (cache == nullptr)
    return lease;
  lease.engine_ = cache->take(languages, error);
  if (lease.engine_)
    lease.languages_ = languages;
  return lease;
}

int engines_held() {
  std::string ignored;
  EngineCache* cache = engine_cache(ignored);
  return cache != nullptr ? cache->held() : 0;
}

void release_spare_engines() {
  std::string ignored;
  if (EngineCache* cache = engine_cache(ignored))
    cache->release_spares();
}

std::string remove_cjk_spaces(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  char32_t last = 0;  // the last character before the pending spaces
  std::size_t pending = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT_OR_FFFD(text.data(), i, n, c);
    if (c == U' ' && out.size() > 0) {
      ++pending;
      continue;
    }
    if (pending > 0 && !(is_cjk(static_cast<char32_t>(last)) && is_cjk(static_cast<char32_t>(c))))
      out.append(pending, ' ');
    pending = 0;
    out.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    last = static_cast<char32_t>(c);
  }
  out.append(pending, ' ');
  return out;
}

bool has_cjk(const std::string& text) {
  const auto n = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U8_NEXT_OR_FFFD(text.data(), i, n, c);
    if (is_cjk(static_cast<char32_t>(c)))
      return true;
  }
  return false;
}

namespace {

float median(std::vector<float> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0.0f : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

float certainty(const TessApi& api, TessResultIterator* it, tesseract::PageIteratorLevel level) {
  return std::clamp(api.TessResultIteratorConfidence(it, level) / 100.0f, 0.0f, 1.0f);
}

// How sure the engine is of the line at `it`: the median of its words' confidences. The
// engine's own figure for a line is pulled to nothing by one word it could not read (a rare
// character in a name), which would drop the whole line; so is a word's by one character, and a
// run of Chinese is one word: such a word counts the median of its characters.
float line_confidence(const TessApi& api, const TessResultIterator* at) {
  TessResultIterator* it = api.TessResultIteratorCopy(at);
  if (it == nullptr)
    return 0.0f;
  const TessPageIterator* page = api.TessResultIteratorGetPageIterator(it);
  std::vector<float> words;
  do {
    char* text = api.TessResultIteratorGetUTF8Text(it, tesseract::RIL_WORD);
    const bool cjk = text != nullptr && has_cjk(std::string(text));
    if (text != nullptr)
      api.TessDeleteText(text);
    if (!cjk) {
      words.push_back(certainty(api, it, tesseract::RIL_WORD));
      continue;
    }
    std::vector<float> characters;
    do {
      characters.push_back(certainty(api, it, tesseract::RIL_SYMBOL));
    } while (
        !api.TessPageIteratorIsAtFinalElement(page, tesseract::RIL_WORD, tesseract::RIL_SYMBOL) &&
        api.TessResultIteratorNext(it, tesseract::RIL_SYMBOL));
    words.push_back(median(std::move(characters)));
  } while (
      !api.TessPageIteratorIsAtFinalElement(page, tesseract::RIL_TEXTLINE, tesseract::RIL_WORD) &&
      api.TessResultIteratorNext(it, tesseract::RIL_WORD));
  api.TessResultIteratorDelete(it);
  return median(std::move(words));
}

}  // namespace

std::optional<std::vector<EngineLine>> run_engine(Engine& engine, const GreyImage& image,
                                                  EngineMode mode, int scale) {
  const TessApi& api = *engine.api;
  api.TessBaseAPISetPageSegMode(engine.handle, page_mode(mode));
  api.TessBaseAPISetImage(engine.handle, image.pixels.data(), image.width, image.height, 1,
                          image.width);
  api.TessBaseAPISetSourceResolution(engine.handle, 96 * scale);
  if (api.TessBaseAPIRecognize(engine.handle, nullptr) != 0) {
    api.TessBaseAPIClear(engine.handle);
    return std::nullopt;
  }
  std::vector<EngineLine> lines;
  TessResultIterator* it = api.TessBaseAPIGetIterator(engine.handle);
  if (it != nullptr) {
    const TessPageIterator* page = api.TessResultIteratorGetPageIterator(it);
    do {
      char* raw = api.TessResultIteratorGetUTF8Text(it, tesseract::RIL_TEXTLINE);
      EngineLine line;
      if (raw == nullptr ||
          !api.TessPageIteratorBoundingBox(page, tesseract::RIL_TEXTLINE, &line.left, &line.top,
                                           &line.right, &line.bottom)) {
        if (raw != nullptr)
          api.TessDeleteText(raw);
        continue;
      }
      line.text = raw;
      api.TessDeleteText(raw);
      // The engine ends every line with a line feed of its own.
      while (!line.text.empty() && line.text.back() == '\n')
        line.text.pop_back();
      // A line of white space alone is no text line.
      if (line.text.find_first_not_of(" \t") == std::string::npos)
        continue;
      line.text = remove_cjk_spaces(line.text);
      line.confidence = line_confidence(api, it);
      lines.push_back(std::move(line));
    } while (api.TessResultIteratorNext(it, tesseract::RIL_TEXTLINE));
    api.TessResultIteratorDelete(it);
  }
  api.TessBaseAPIClear(engine.handle);
  return lines;
}

}  // namespace bm::native::system
