#include "native/system/tesseract_recognizer.hpp"

#include <dlfcn.h>
#include <tesseract/capi.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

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
// The Han script model and the Chinese language model, which both read Latin text too. Measured
// on screen text: together they misread a fifth of the lines "chi_sim+eng" misreads, and the
// English model turned the Chinese full stop at a line's end into a comma.
constexpr const char* kLanguages = "HanS+chi_sim";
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
    // One OpenMP thread per engine: more bring no speed and contend across engines.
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

thread_local std::unique_ptr<Engine> t_engine;

Recognition failure(std::int64_t code, std::string description, std::string user_info = "") {
  Recognition r;
  r.error = RecognitionError{code, std::move(description), kDomain, std::move(user_info)};
  return r;
}

// This thread's engine, created on first use.
Engine* thread_engine(std::string& error) {
  if (t_engine)
    return t_engine.get();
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
  if (api.TessBaseAPIInit3(engine->handle, nullptr, kLanguages) != 0) {
    error = std::string("cannot load the models ") + kLanguages;
    return nullptr;
  }
  api.TessBaseAPISetPageSegMode(engine->handle, tesseract::PSM_AUTO);
  // Keeps Chinese free of the spaces the engine otherwise puts between characters.
  api.TessBaseAPISetVariable(engine->handle, "preserve_interword_spaces", "1");
  api.TessBaseAPISetVariable(engine->handle, "debug_file", "/dev/null");
  t_engine = std::move(engine);
  return t_engine.get();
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
  for (int d = 1; d <= kTouch; ++d) {
    if (rules[top - d] || rules[bottom + d])
      return true;
  }
  return false;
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

Recognition TesseractRecognizer::recognize(std::span<const std::uint8_t> encoded_image) {
  auto decoded = image::decode_png(encoded_image);
  if (!decoded)
    return failure(1, "the image cannot be decoded", decoded.error());
  if (decoded->width == 0 || decoded->height == 0)
    return Recognition{std::nullopt, std::vector<TextObservation>{}};

  std::string error;
  Engine* engine = thread_engine(error);
  if (engine == nullptr)
    return failure(2, "the recogniser is not available", error);
  const TessApi& api = *engine->api;

  GreyImage grey = prepare_grey(decoded->pixels, static_cast<int>(decoded->width),
                                static_cast<int>(decoded->height));
  // Rows of the image as captured: the engine's boxes are mapped back to them.
  const std::vector<bool> rules = find_rules(grey);
  const int factor = upscale_factor(estimate_text_height(grey));
  int scale = 1;
  if (factor > 1 && static_cast<std::int64_t>(grey.width) * factor <= 32767 &&
      static_cast<std::int64_t>(grey.height) * factor <= 32767) {
    lighten_edges(grey, kSmallTextGamma);
    GreyImage big;
    big.width = grey.width * factor;
    big.height = grey.height * factor;
    big.pixels.resize(static_cast<std::size_t>(big.width) * big.height);
    stbir_resize_uint8(grey.pixels.data(), grey.width, grey.height, 0, big.pixels.data(), big.width,
                       big.height, 0, 1);
    grey = std::move(big);
    scale = factor;
  }
  const double W = grey.width;
  const double H = grey.height;

  api.TessBaseAPISetImage(engine->handle, grey.pixels.data(), grey.width, grey.height, 1,
                          grey.width);
  api.TessBaseAPISetSourceResolution(engine->handle, 96 * scale);
  if (api.TessBaseAPIRecognize(engine->handle, nullptr) != 0) {
    api.TessBaseAPIClear(engine->handle);
    return failure(3, "recognition failed");
  }

  std::vector<TextObservation> observations;
  TessResultIterator* it = api.TessBaseAPIGetIterator(engine->handle);
  if (it != nullptr) {
    const TessPageIterator* page = api.TessResultIteratorGetPageIterator(it);
    do {
      char* raw = api.TessResultIteratorGetUTF8Text(it, tesseract::RIL_TEXTLINE);
      int left = 0, top = 0, right = 0, bottom = 0;
      if (raw == nullptr || !api.TessPageIteratorBoundingBox(page, tesseract::RIL_TEXTLINE, &left,
                                                             &top, &right, &bottom)) {
        if (raw != nullptr)
          api.TessDeleteText(raw);
        continue;
      }
      std::string text(raw);
      api.TessDeleteText(raw);
      // The engine ends every line with a line feed of its own.
      while (!text.empty() && text.back() == '\n')
        text.pop_back();
      // A line of white space alone is no text line.
      if (text.find_first_not_of(" \t") == std::string::npos)
        continue;
      float confidence = std::clamp(
          api.TessResultIteratorConfidence(it, tesseract::RIL_TEXTLINE) / 100.0f, 0.0f, 1.0f);
      // A line touching the top or bottom edge, or a rule (the border of a sticky header that
      // content scrolls under), is most likely cut by it, and a cut line reads wrong while the
      // engine stays confident; the frame before or after shows it whole.
      if (touches_edge_or_rule(rules, top / scale, (bottom - 1) / scale))
        confidence *= kEdgeLinePenalty;
      TextObservation obs;
      obs.candidates.push_back(TextCandidate{remove_cjk_spaces(text), confidence});
      obs.bounding_box =
          NormalizedRect{left / W, 1.0 - bottom / H, (right - left) / W, (bottom - top) / H};
      observations.push_back(std::move(obs));
    } while (api.TessResultIteratorNext(it, tesseract::RIL_TEXTLINE));
    api.TessResultIteratorDelete(it);
  }
  api.TessBaseAPIClear(engine->handle);
  return Recognition{std::nullopt, std::move(observations)};
}

}  // namespace bm::native::system
