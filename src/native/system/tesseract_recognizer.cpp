#include "native/system/tesseract_recognizer.hpp"

#include <dlfcn.h>
#include <tesseract/capi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "image/png.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>
#pragma GCC diagnostic pop

namespace bm::native::system {

namespace {

constexpr const char* kDomain = "tesseract";
constexpr double kSmallTextGamma = 0.8;
// A line cut by an edge or a rule comes out below the presets' 0.5, however sure the engine is:
// with "日" cut at its top it reads "H" at 0.9.
constexpr float kEdgeLinePenalty = 0.45f;
// A line whose ink comes this close (rows) to an edge or a rule touches it.
constexpr int kTouch = 2;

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
  BM_TESS_FN(TessResultIteratorGetPageIterator);
  BM_TESS_FN(TessResultIteratorNext);
  BM_TESS_FN(TessResultIteratorGetUTF8Text);
  BM_TESS_FN(TessResultIteratorConfidence);
  BM_TESS_FN(TessPageIteratorBoundingBox);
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
    BM_TESS_LOAD(TessResultIteratorGetPageIterator);
    BM_TESS_LOAD(TessResultIteratorNext);
    BM_TESS_LOAD(TessResultIteratorGetUTF8Text);
    BM_TESS_LOAD(TessResultIteratorConfidence);
    BM_TESS_LOAD(TessPageIteratorBoundingBox);
    BM_TESS_LOAD(TessDeleteText);
#undef BM_TESS_LOAD
    if (!complete)
      api.error = "libtesseract.so.5 lacks part of its C interface";
  });
  return api;
}

// One thread's engine with the models loaded.
struct Engine {
  const TessApi* api = nullptr;
  TessBaseAPI* handle = nullptr;
  ~Engine() {
    if (handle != nullptr)
      api->TessBaseAPIDelete(handle);
  }
};

// This thread's engines, one per set of models.
thread_local std::vector<std::pair<std::string, std::unique_ptr<Engine>>> t_engines;

Recognition failure(std::int64_t code, std::string description, std::string user_info = "") {
  Recognition r;
  r.error = RecognitionError{code, std::move(description), kDomain, std::move(user_info)};
  return r;
}

// This thread's engine for the models, created on first use.
Engine* thread_engine(const std::string& languages, std::string& error) {
  for (auto& [langs, engine] : t_engines) {
    if (langs == languages)
      return engine.get();
  }
  const TessApi& api = tess_api();
  if (!api.error.empty()) {
    error = api.error;
    return nullptr;
  }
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
  t_engines.emplace_back(languages, std::move(engine));
  return t_engines.back().second.get();
}

bool is_cjk(char32_t c) {
  return (c >= 0x2E80 && c <= 0x2FDF) ||  // radicals
         (c >= 0x3000 && c <= 0x303F) ||  // CJK punctuation
         (c >= 0x3040 && c <= 0x30FF) ||  // kana
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFFEF) ||  // full-width forms
         (c >= 0x20000 && c <= 0x3FFFF);
}

// Decodes the UTF-8 character at s[i] (invalid bytes read as U+FFFD, one byte long).
char32_t decode_at(const std::string& s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  len = n;
  return cp;
}

}  // namespace

GreyImage prepare_grey(std::span<const std::uint8_t> rgba, int width, int height) {
  GreyImage g;
  g.width = width;
  g.height = height;
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  g.pixels.resize(n);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = &rgba[i * 4];
    const int white = 255 - p[3];  // premultiplied: over white adds what alpha leaves
    const double r = std::min(255, p[0] + white);
    const double gr = std::min(255, p[1] + white);
    const double b = std::min(255, p[2] + white);
    const auto y = static_cast<std::uint8_t>(std::lround(0.2126 * r + 0.7152 * gr + 0.0722 * b));
    g.pixels[i] = y;
    sum += y;
  }
  if (n > 0 && sum < 128 * n) {
    for (auto& v : g.pixels)
      v = static_cast<std::uint8_t>(255 - v);
  }
  return g;
}

int estimate_text_height(const GreyImage& image) {
  if (image.width <= 0 || image.height <= 0)
    return 0;
  std::array<std::uint64_t, 256> hist{};
  for (auto v : image.pixels)
    ++hist[v];
  // Otsu's threshold between ink and ground.
  const double total = static_cast<double>(image.pixels.size());
  double sum_all = 0;
  for (int i = 0; i < 256; ++i)
    sum_all += i * static_cast<double>(hist[i]);
  double w0 = 0, sum0 = 0, best = -1;
  int threshold = 0;
  for (int t = 0; t < 256; ++t) {
    w0 += static_cast<double>(hist[t]);
    if (w0 == 0)
      continue;
    const double w1 = total - w0;
    if (w1 == 0)
      break;
    sum0 += t * static_cast<double>(hist[t]);
    const double m0 = sum0 / w0;
    const double m1 = (sum_all - sum0) / w1;
    const double between = w0 * w1 * (m0 - m1) * (m0 - m1);
    if (between > best) {
      best = between;
      threshold = t;
    }
  }
  std::vector<int> bands;
  int run = 0;
  for (int y = 0; y <= image.height; ++y) {
    bool ink = false;
    if (y < image.height) {
      const std::uint8_t* row = &image.pixels[static_cast<std::size_t>(y) * image.width];
      int count = 0;
      for (int x = 0; x < image.width && count < 2; ++x)
        count += row[x] <= threshold ? 1 : 0;
      ink = count >= 2;
    }
    if (ink) {
      ++run;
    } else {
      if (run >= 4)
        bands.push_back(run);
      run = 0;
    }
  }
  if (bands.empty())
    return 0;
  std::nth_element(bands.begin(), bands.begin() + bands.size() / 2, bands.end());
  return bands[bands.size() / 2];
}

std::vector<bool> find_rules(const GreyImage& image) {
  const int w = image.width;
  const int h = image.height;
  std::vector<int> median(static_cast<std::size_t>(h));
  std::vector<bool> uniform(static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    std::array<int, 256> hist{};
    const std::uint8_t* row = &image.pixels[static_cast<std::size_t>(y) * w];
    for (int x = 0; x < w; ++x)
      ++hist[row[x]];
    int m = 0;
    for (int seen = 0; m < 255; ++m) {
      seen += hist[m];
      if (seen * 2 >= w)
        break;
    }
    int near = 0;
    for (int v = std::max(0, m - 6); v <= std::min(255, m + 6); ++v)
      near += hist[v];
    median[y] = m;
    uniform[y] = near * 10 >= w * 9;
  }
  std::vector<bool> rules(static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    const bool step_above = y > 0 && std::abs(median[y] - median[y - 1]) >= 10;
    const bool step_below = y + 1 < h && std::abs(median[y] - median[y + 1]) >= 10;
    rules[y] = uniform[y] && (step_above || step_below);
  }
  return rules;
}

bool touches_edge_or_rule(const std::vector<bool>& rules, int top, int bottom) {
  const int h = static_cast<int>(rules.size());
  if (top < kTouch || bottom >= h - kTouch)
    return true;
  bool above = false, below = false;
  for (int d = 1; d <= kTouch; ++d) {
    above = above || rules[top - d];
    below = below || rules[bottom + d];
  }
  // Rules close on both sides are the borders of a tight band around the line, not a cut.
  return above != below;
}

namespace {

// Ink: a pixel whose 3 x 3 neighbourhood spans this many grey levels or more. Light fills of
// bubbles and bands stay below it against white; 12 px grey text reaches it.
constexpr int kInkContrast = 32;

// Connected pieces of ink (8-neighbours), with their boxes.
struct Piece {
  int x0, y0, x1, y1;  // inclusive
  int pixels = 0;
  bool text = true;
  int height() const { return y1 - y0 + 1; }
  int width() const { return x1 - x0 + 1; }
};

struct InkMap {
  std::vector<int> label;  // per pixel: piece index + 1, 0 for no ink
  std::vector<Piece> pieces;
};

int find_root(std::vector<int>& parent, int a) {
  while (parent[a] != a) {
    parent[a] = parent[parent[a]];
    a = parent[a];
  }
  return a;
}

InkMap find_ink(const GreyImage& image) {
  const int w = image.width;
  const int h = image.height;
  const auto at = [&](int x, int y) { return image.pixels[static_cast<std::size_t>(y) * w + x]; };
  // Row-wise then column-wise extremes over three pixels.
  std::vector<std::uint8_t> hmax(image.pixels.size()), hmin(image.pixels.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t lo = at(x, y), hi = lo;
      if (x > 0) {
        lo = std::min(lo, at(x - 1, y));
        hi = std::max(hi, at(x - 1, y));
      }
      if (x + 1 < w) {
        lo = std::min(lo, at(x + 1, y));
        hi = std::max(hi, at(x + 1, y));
      }
      hmax[static_cast<std::size_t>(y) * w + x] = hi;
      hmin[static_cast<std::size_t>(y) * w + x] = lo;
    }
  }
  InkMap ink;
  ink.label.assign(image.pixels.size(), 0);
  std::vector<int> parent;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      int hi = hmax[i], lo = hmin[i];
      if (y > 0) {
        hi = std::max<int>(hi, hmax[i - w]);
        lo = std::min<int>(lo, hmin[i - w]);
      }
      if (y + 1 < h) {
        hi = std::max<int>(hi, hmax[i + w]);
        lo = std::min<int>(lo, hmin[i + w]);
      }
      if (hi - lo < kInkContrast)
        continue;
      // Labels of the neighbours already visited: left, and the three above.
      int mine = 0;
      const auto join = [&](int other) {
        if (other == 0)
          return;
        if (mine == 0) {
          mine = other;
          return;
        }
        const int a = find_root(parent, mine - 1), b = find_root(parent, other - 1);
        if (a != b)
          parent[std::max(a, b)] = std::min(a, b);
      };
      if (x > 0)
        join(ink.label[i - 1]);
      if (y > 0) {
        if (x > 0)
          join(ink.label[i - w - 1]);
        join(ink.label[i - w]);
        if (x + 1 < w)
          join(ink.label[i - w + 1]);
      }
      if (mine == 0) {
        parent.push_back(static_cast<int>(parent.size()));
        mine = static_cast<int>(parent.size());
      }
      ink.label[i] = mine;
    }
  }
  // Final labels: one per root, numbered in order of first appearance.
  std::vector<int> number(parent.size(), -1);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      if (ink.label[i] == 0)
        continue;
      const int root = find_root(parent, ink.label[i] - 1);
      if (number[root] < 0) {
        number[root] = static_cast<int>(ink.pieces.size());
        ink.pieces.push_back(Piece{x, y, x, y, 0, true});
      }
      Piece& p = ink.pieces[number[root]];
      p.x0 = std::min(p.x0, x);
      p.x1 = std::max(p.x1, x);
      p.y1 = std::max(p.y1, y);
      ++p.pixels;
      ink.label[i] = number[root] + 1;
    }
  }
  return ink;
}

int median_of(std::vector<int> v) {
  if (v.empty())
    return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Marks the pieces that are not text: rules, lone vertical bars, and frames (bubble outlines,
// boxes, scroll bar thumbs) around other ink or far taller than text. Sizes are measured against
// the typical piece, so that text at any scale is judged alike.
void drop_non_text(std::vector<Piece>& pieces) {
  std::vector<int> heights;
  for (const Piece& p : pieces) {
    if (p.height() >= 6)
      heights.push_back(p.height());
  }
  const int typical = std::max(8, median_of(heights));
  const int thin = std::max(5, typical / 3);
  for (Piece& p : pieces) {
    // Rules, bars (a quote's, a scroll bar), and blobs far taller than text (round avatars).
    if ((p.height() <= thin && p.width() >= 4 * typical) ||
        (p.width() <= std::max(6, typical / 2) && p.height() * 10 >= typical * 16) ||
        p.height() * 2 > 5 * typical)
      p.text = false;
  }
  // Specks with no text near them (a dotted border): a full stop or the dot of an "i" has
  // letters beside it.
  for (Piece& p : pieces) {
    if (!p.text || p.height() > thin || p.width() > thin)
      continue;
    bool near = false;
    for (const Piece& q : pieces) {
      if (&q == &p || !q.text || q.height() <= thin)
        continue;
      const bool rows = q.y0 <= p.y1 + typical && q.y1 >= p.y0 - typical;
      const bool columns = q.x0 <= p.x1 + 2 * typical && q.x1 >= p.x0 - 2 * typical;
      if (rows && columns) {
        near = true;
        break;
      }
    }
    p.text = near;
  }
  for (Piece& p : pieces) {
    if (!p.text || p.height() * 10 < typical * 16)
      continue;
    for (const Piece& q : pieces) {
      const int cx = (q.x0 + q.x1) / 2, cy = (q.y0 + q.y1) / 2;
      if (&q != &p && cx > p.x0 && cx < p.x1 && cy > p.y0 && cy < p.y1 && q.height() < p.height()) {
        p.text = false;
        break;
      }
    }
  }
}

// Marks the specks of a frame's first or last pixel column (a web view's edge) as no text: ink
// within two columns of the edge is too thin to be a stroke, and would join the lines beside it.
void drop_edge_columns(std::vector<Piece>& pieces, int width) {
  for (Piece& p : pieces) {
    if (p.width() <= 2 && (p.x0 == 0 || p.x1 == width - 1))
      p.text = false;
  }
}

struct Band {
  int y0, y1;  // inclusive
};

// Rows covered by text pieces, as bands; thin bands (a lone stroke, a dot) join a close
// neighbour or are dropped.
std::vector<Band> find_bands(const std::vector<Piece>& pieces, const std::vector<bool>& rules) {
  const int height = static_cast<int>(rules.size());
  std::vector<int> cover(static_cast<std::size_t>(height) + 1, 0);
  for (const Piece& p : pieces) {
    if (!p.text)
      continue;
    ++cover[p.y0];
    --cover[p.y1 + 1];
  }
  std::vector<Band> bands;
  int run = 0, start = -1;
  for (int y = 0; y < height; ++y) {
    run += cover[y];
    if (run > 0 && start < 0)
      start = y;
    if (run <= 0 && start >= 0) {
      bands.push_back({start, y - 1});
      start = -1;
    }
  }
  if (start >= 0)
    bands.push_back({start, height - 1});
  std::vector<int> heights;
  for (const Band& b : bands)
    heights.push_back(b.y1 - b.y0 + 1);
  const int typical = median_of(heights);
  std::vector<Band> out;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    Band b = bands[i];
    // What is left of a line cut by an edge or a rule stays a line of its own.
    if ((b.y1 - b.y0 + 1) * 2 >= typical || touches_edge_or_rule(rules, b.y0, b.y1)) {
      out.push_back(b);
      continue;
    }
    const int gap_above = out.empty() ? height : b.y0 - out.back().y1 - 1;
    const int gap_below = i + 1 < bands.size() ? bands[i + 1].y0 - b.y1 - 1 : height;
    if (gap_above <= gap_below && gap_above * 2 <= typical) {
      out.back().y1 = b.y1;
    } else if (gap_below * 2 <= typical) {
      bands[i + 1].y0 = b.y0;
    } else if (b.y1 - b.y0 + 1 > 4) {
      out.push_back(b);
    }
  }
  return out;
}

// The text lines and the ink map they were found in.
std::vector<LineBox> find_lines(const GreyImage& image, const std::vector<bool>& rules,
                                InkMap& ink) {
  if (image.width <= 0 || image.height <= 0)
    return {};
  ink = find_ink(image);
  drop_non_text(ink.pieces);
  drop_edge_columns(ink.pieces, image.width);
  std::vector<LineBox> lines;
  for (const Band& band : find_bands(ink.pieces, rules)) {
    std::vector<const Piece*> row;
    for (const Piece& p : ink.pieces) {
      const int cy = (p.y0 + p.y1) / 2;
      if (p.text && cy >= band.y0 && cy <= band.y1)
        row.push_back(&p);
    }
    if (row.empty())
      continue;
    std::sort(row.begin(), row.end(), [](const Piece* a, const Piece* b) { return a->x0 < b->x0; });
    const int split = 3 * (band.y1 - band.y0 + 1);
    Piece box = *row.front();
    // The ink map reaches one pixel past the ink on each side.
    const auto add = [&] {
      const int left = std::min(box.x0 + 1, box.x1), right = std::max(box.x1 - 1, box.x0);
      const int top = std::min(box.y0 + 1, box.y1), bottom = std::max(box.y1 - 1, box.y0);
      lines.push_back(LineBox{left, top, right - left + 1, bottom - top + 1});
    };
    for (const Piece* p : row) {
      if (p->x0 - box.x1 > split) {
        add();
        box = *p;
      }
      box.x1 = std::max(box.x1, p->x1);
      box.y0 = std::min(box.y0, p->y0);
      box.y1 = std::max(box.y1, p->y1);
    }
    add();
  }
  return lines;
}

}  // namespace

std::vector<LineBox> find_text_lines(const GreyImage& image) {
  InkMap ink;
  return find_lines(image, find_rules(image), ink);
}

int upscale_factor(int text_height) {
  // The engine reads best at an x-height of about 20 to 30 pixels.
  // Measured on Noto CJK screen text: doubling helps below 16 px rows and is even or worse
  // from there on; tripling was no better than doubling.
  return text_height > 0 && text_height < 16 ? 2 : 1;
}

void lighten_edges(GreyImage& image, double gamma) {
  std::array<std::uint8_t, 256> lut{};
  for (int v = 0; v < 256; ++v)
    lut[v] = static_cast<std::uint8_t>(std::lround(255.0 * std::pow(v / 255.0, gamma)));
  for (auto& v : image.pixels)
    v = lut[v];
}

std::string remove_cjk_spaces(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  char32_t last = 0;  // the last character before the pending spaces
  std::size_t pending = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    char32_t c = decode_at(text, i, len);
    if (c == U' ' && out.size() > 0) {
      ++pending;
      i += len;
      continue;
    }
    if (pending > 0 && !(is_cjk(last) && is_cjk(c)))
      out.append(pending, ' ');
    pending = 0;
    out.append(text, i, len);
    last = c;
    i += len;
  }
  out.append(pending, ' ');
  return out;
}

namespace {
// Small text lightened, then enlarged by `factor`; text that is large enough as it stands.
GreyImage enlarged(GreyImage grey, int factor, double gamma) {
  if (factor <= 1 || static_cast<std::int64_t>(grey.width) * factor > 32767 ||
      static_cast<std::int64_t>(grey.height) * factor > 32767)
    return grey;
  if (gamma < 1.0)
    lighten_edges(grey, gamma);
  GreyImage big;
  big.width = grey.width * factor;
  big.height = grey.height * factor;
  big.pixels.resize(static_cast<std::size_t>(big.width) * big.height);
  stbir_resize_uint8(grey.pixels.data(), grey.width, grey.height, 0, big.pixels.data(), big.width,
                     big.height, 0, 1);
  return big;
}

// One line cut out for the engine: dark on white, with a margin of ground around it; the ink of
// frames and rules beside it painted over with the ground.
GreyImage line_image(const GreyImage& grey, const InkMap& ink, const LineBox& box) {
  const int pad = std::max(4, box.height / 3);
  const int x0 = std::max(0, box.x - pad), y0 = std::max(0, box.y - pad);
  const int x1 = std::min(grey.width, box.x + box.width + pad);
  const int y1 = std::min(grey.height, box.y + box.height + pad);
  // The ground: the median of what is not ink.
  std::array<int, 256> hist{};
  int count = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * grey.width + x;
      if (ink.label[i] == 0) {
        ++hist[grey.pixels[i]];
        ++count;
      }
    }
  }
  int ground = 255;
  for (int v = 0, seen = 0; v < 256 && count > 0; ++v) {
    seen += hist[v];
    if (seen * 2 >= count) {
      ground = v;
      break;
    }
  }
  // Light text on a darker ground (a coloured bubble, a dark bar) is turned dark on light.
  int darker = 0, lighter = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * grey.width + x;
      if (ink.label[i] == 0 || !ink.pieces[ink.label[i] - 1].text)
        continue;
      const int v = grey.pixels[i];
      darker += v + kInkContrast < ground ? 1 : 0;
      lighter += v > ground + kInkContrast ? 1 : 0;
    }
  }
  const bool invert = lighter > darker;
  const int base = invert ? 255 - ground : ground;
  // Faint text (a coloured name on a dark bubble) is stretched so that most of its ink is black.
  std::array<int, 256> dark{};
  int dark_count = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * grey.width + x;
      if (ink.label[i] == 0 || !ink.pieces[ink.label[i] - 1].text)
        continue;
      const int v = invert ? 255 - grey.pixels[i] : grey.pixels[i];
      if (v + kInkContrast < base) {
        ++dark[v];
        ++dark_count;
      }
    }
  }
  int darkest = 0;
  for (int v = 0, seen = 0; v < 256 && dark_count > 0; ++v) {
    seen += dark[v];
    if (seen * 5 >= dark_count) {
      darkest = v;
      break;
    }
  }
  const bool stretch = darkest > 0 && darkest < base;
  const int margin = 4;
  GreyImage out;
  out.width = x1 - x0 + 2 * margin;
  out.height = y1 - y0 + 2 * margin;
  out.pixels.assign(static_cast<std::size_t>(out.width) * out.height, 255);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * grey.width + x;
      int v = grey.pixels[i];
      if (ink.label[i] != 0 && !ink.pieces[ink.label[i] - 1].text)
        v = ground;
      if (invert)
        v = 255 - v;
      // The ground becomes white.
      if (stretch)
        v = std::clamp((v - darkest) * 255 / (base - darkest), 0, 255);
      else
        v = base > 0 ? std::min(255, v * 255 / base) : 255;
      out.pixels[static_cast<std::size_t>(y - y0 + margin) * out.width + (x - x0 + margin)] =
          static_cast<std::uint8_t>(v);
    }
  }
  return out;
}

struct EngineLine {
  std::string text;
  float confidence = 0;
  int left = 0, top = 0, right = 0, bottom = 0;  // in pixels of the image given to the engine
};

// Recognises the image with the segmentation mode given; the lines as the engine returns them.
std::optional<std::vector<EngineLine>> run_engine(Engine& engine, const GreyImage& image,
                                                  tesseract::PageSegMode mode, int scale) {
  const TessApi& api = *engine.api;
  api.TessBaseAPISetPageSegMode(engine.handle, mode);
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
      line.confidence = std::clamp(
          api.TessResultIteratorConfidence(it, tesseract::RIL_TEXTLINE) / 100.0f, 0.0f, 1.0f);
      lines.push_back(std::move(line));
    } while (api.TessResultIteratorNext(it, tesseract::RIL_TEXTLINE));
    api.TessResultIteratorDelete(it);
  }
  api.TessBaseAPIClear(engine.handle);
  return lines;
}

tesseract::PageSegMode page_mode(LineLayout layout) {
  switch (layout) {
    case LineLayout::kOneColumn:
      return tesseract::PSM_SINGLE_COLUMN;
    case LineLayout::kOneBlock:
      return tesseract::PSM_SINGLE_BLOCK;
    case LineLayout::kSparseText:
      return tesseract::PSM_SPARSE_TEXT;
    default:
      return tesseract::PSM_AUTO;
  }
}

TextObservation observation(std::string text, float confidence, const LineBox& box, double W,
                            double H, const std::vector<bool>& rules) {
  // A line touching the top or bottom edge, or a rule (the border of a sticky header that
  // content scrolls under), is most likely cut by it, and a cut line reads wrong while the
  // engine stays confident; the frame before or after shows it whole.
  if (touches_edge_or_rule(rules, box.y, box.y + box.height - 1))
    confidence *= kEdgeLinePenalty;
  TextObservation obs;
  obs.candidates.push_back(TextCandidate{std::move(text), confidence});
  obs.bounding_box =
      NormalizedRect{box.x / W, 1.0 - (box.y + box.height) / H, box.width / W, box.height / H};
  return obs;
}

}  // namespace

// Threads that take the lines of the images being read, one line at a time; the thread that
// asks for an image's lines takes them too, so an image never waits for a busy pool alone.
// One pool serves the process. It is made after the library is loaded, so that at exit its
// threads, and their engines, end before the library's own statics do.
class LinePool {
 public:
  ~LinePool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_)
      t.join();
  }

  // Runs job(0) .. job(n - 1) here and on up to `helpers` of the pool's threads, started as
  // needed (each runs `start` first); returns once all have run.
  void run(int n, int helpers, const std::function<void(int)>& job,
           const std::function<void()>& start) {
    auto batch = std::make_shared<Batch>();
    batch->job = &job;
    batch->n = n;
    batch->helpers = helpers;
    {
      std::lock_guard lock(mutex_);
      while (static_cast<int>(threads_.size()) < helpers) {
        threads_.emplace_back([this, start] {
          start();
          serve();
        });
      }
      batches_.push_back(batch);
    }
    wake_.notify_all();
    work_on(*batch);
    std::unique_lock lock(mutex_);
    std::erase(batches_, batch);
    batch->finished.wait(lock, [&] { return batch->done == batch->n; });
  }

 private:
  struct Batch {
    const std::function<void(int)>* job = nullptr;
    int n = 0;
    std::atomic<int> next{0};
    int helpers = 0;
    int joined = 0;  // the pool's threads on it; guarded by the pool's mutex, as `done`
    int done = 0;
    std::condition_variable finished;
  };

  // Takes the batch's jobs until none is left.
  void work_on(Batch& batch) {
    for (int i = batch.next++; i < batch.n; i = batch.next++) {
      (*batch.job)(i);
      std::lock_guard lock(mutex_);
      if (++batch.done == batch.n)
        batch.finished.notify_all();
    }
  }

  // A batch with jobs left and room for another helper, under the mutex.
  std::shared_ptr<Batch> open_batch() const {
    for (const auto& b : batches_) {
      if (b->next < b->n && b->joined < b->helpers)
        return b;
    }
    return nullptr;
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      std::shared_ptr<Batch> batch;
      wake_.wait(lock, [&] { return stop_ || (batch = open_batch()) != nullptr; });
      if (stop_)
        return;
      ++batch->joined;
      lock.unlock();
      work_on(*batch);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Batch>> batches_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

LinePool& line_pool() {
  static LinePool pool;
  return pool;
}

int worker_count(int workers) {
  if (workers > 0)
    return std::min(workers, kMaxWorkers);
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, kMaxWorkers);
}

std::vector<PreparedLine> prepare_lines(const GreyImage& grey, bool enlarge_small_text) {
  std::vector<PreparedLine> out;
  InkMap ink;
  for (const LineBox& box : find_lines(grey, find_rules(grey), ink)) {
    // A line alone reads best enlarged as it is: lightened, 13 px names lost strokes ("丁"
    // read "本").
    const int factor = enlarge_small_text ? upscale_factor(box.height) : 1;
    GreyImage alone = line_image(grey, ink, box);
    GreyImage image = enlarged(alone, factor, 1.0);
    const int scale = image.width / alone.width;
    out.push_back(PreparedLine{box, std::move(image), scale});
  }
  return out;
}

Recognition TesseractRecognizer::recognize(std::span<const std::uint8_t> encoded_image) {
  auto decoded = image::decode_png(encoded_image);
  if (!decoded)
    return failure(1, "the image cannot be decoded", decoded.error());
  if (decoded->width == 0 || decoded->height == 0)
    return Recognition{std::nullopt, std::vector<TextObservation>{}};

  std::string error;
  Engine* engine = thread_engine(options_.languages, error);
  if (engine == nullptr)
    return failure(2, "the recogniser is not available", error);

  GreyImage grey = prepare_grey(decoded->pixels, static_cast<int>(decoded->width),
                                static_cast<int>(decoded->height));
  const std::vector<bool> rules = find_rules(grey);
  const double W = grey.width;
  const double H = grey.height;
  std::vector<TextObservation> observations;

  if (options_.layout == LineLayout::kOwnLines) {
    const std::vector<PreparedLine> prepared = prepare_lines(grey, options_.enlarge_small_text);
    // Each line is read alone, so it reads the same on any worker's engine; the results keep
    // the lines' order.
    struct Read {
      std::optional<std::vector<EngineLine>> lines;
      std::string error;
    };
    std::vector<Read> reads(prepared.size());
    const std::string& languages = options_.languages;
    const auto read = [&](int i) {
      Read& r = reads[static_cast<std::size_t>(i)];
      Engine* mine = thread_engine(languages, r.error);
      if (mine == nullptr)
        return;
      r.lines = run_engine(*mine, prepared[i].image, tesseract::PSM_SINGLE_LINE, prepared[i].scale);
      // The single-line mode finds nothing in some short lines (a two-character name in colour
      // on a dark bubble) that the raw-line mode reads right. Everywhere else the raw-line mode
      // read worse.
      if (r.lines && r.lines->empty())
        r.lines = run_engine(*mine, prepared[i].image, tesseract::PSM_RAW_LINE, prepared[i].scale);
    };
    const int n = static_cast<int>(prepared.size());
    const int workers = worker_count(options_.workers);
    if (workers > 1 && n > 1) {
      // The largest images first, so that no worker is left with a long line at the end.
      std::vector<int> order(prepared.size());
      for (int i = 0; i < n; ++i)
        order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return prepared[a].image.pixels.size() > prepared[b].image.pixels.size();
      });
      // A new thread loads its engine before it takes a line.
      line_pool().run(
          n, workers - 1, [&](int k) { read(order[k]); },
          [languages] {
            std::string ignored;
            (void)thread_engine(languages, ignored);
          });
    } else {
      for (int i = 0; i < n; ++i)
        read(i);
    }
    for (std::size_t i = 0; i < prepared.size(); ++i) {
      if (!reads[i].error.empty())
        return failure(2, "the recogniser is not available", reads[i].error);
      if (!reads[i].lines)
        return failure(3, "recognition failed");
      std::string text;
      float confidence = 1.0f;
      for (const EngineLine& l : *reads[i].lines) {
        text += text.empty() ? l.text : " " + l.text;
        confidence = std::min(confidence, l.confidence);
      }
      if (!text.empty())
        observations.push_back(
            observation(std::move(text), confidence, prepared[i].box, W, H, rules));
    }
    return Recognition{std::nullopt, std::move(observations)};
  }

  const int factor = options_.enlarge_small_text ? upscale_factor(estimate_text_height(grey)) : 1;
  GreyImage image = enlarged(grey, factor, kSmallTextGamma);
  const int scale = image.width / grey.width;
  auto lines = run_engine(*engine, image, page_mode(options_.layout), scale);
  if (!lines)
    return failure(3, "recognition failed");
  for (EngineLine& l : *lines) {
    const int top = l.top / scale, bottom = (l.bottom - 1) / scale;
    const LineBox box{l.left / scale, top, (l.right - l.left) / scale, bottom - top + 1};
    observations.push_back(observation(std::move(l.text), l.confidence, box, W, H, rules));
  }
  return Recognition{std::nullopt, std::move(observations)};
}

}  // namespace bm::native::system
