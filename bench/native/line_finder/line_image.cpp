#include "line_finder/line_image.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>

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

int upscale_factor(int text_height) {
  // The engine reads best at an x-height of about 20 to 30 pixels.
  // Measured on Noto CJK screen text: doubling helps below 16 px rows and is even or worse
  // from there on; tripling was no better than doubling.
  return text_height > 0 && text_height < 16 ? 2 : 1;
}

double latin_upscale_factor(int line_height) {
  return line_height == kSmallLatinLineHeight
             ? static_cast<double>(kLatinLineHeight) / kSmallLatinLineHeight
             : 1.0;
}

void lighten_edges(GreyImage& image, double gamma) {
  std::array<std::uint8_t, 256> lut{};
  for (int v = 0; v < 256; ++v)
    lut[v] = static_cast<std::uint8_t>(std::lround(255.0 * std::pow(v / 255.0, gamma)));
  for (auto& v : image.pixels)
    v = lut[v];
}

GreyImage enlarged(GreyImage grey, double factor, double gamma) {
  if (factor <= 1.0 || grey.width * factor > 32767 || grey.height * factor > 32767)
    return grey;
  if (gamma < 1.0)
    lighten_edges(grey, gamma);
  GreyImage big;
  big.width = static_cast<int>(std::lround(grey.width * factor));
  big.height = static_cast<int>(std::lround(grey.height * factor));
  big.pixels.resize(static_cast<std::size_t>(big.width) * big.height);
  stbir_resize_uint8(grey.pixels.data(), grey.width, grey.height, 0, big.pixels.data(), big.width,
                     big.height, 0, 1);
  return big;
}

namespace {

// Ink that stays in a line's image: text, and the ink of a thin band (left out of the lines, but
// not painted over in the lines beside it).
bool kept_ink(const InkMap& ink, std::size_t i) {
  const DropRule rule = ink.pieces[static_cast<std::size_t>(ink.label[i] - 1)].dropped;
  return rule == DropRule::kText || rule == DropRule::kThinBand;
}

// The frame with its pills turned dark on the ground around them: in each row of a pill, from
// the first to the last pixel of its fill, the fill becomes the ground and the light text dark;
// what lies beyond (the ground by its round ends) becomes the ground.
GreyImage pills_turned(const GreyImage& grey, const std::vector<Pill>& pills) {
  GreyImage out = grey;
  for (const Pill& pill : pills) {
    const int span = std::max(1, pill.text - pill.fill);
    for (int y = pill.y0; y <= pill.y1; ++y) {
      std::uint8_t* row = &out.pixels[static_cast<std::size_t>(y) * out.width];
      int first = pill.x1 + 1, last = pill.x0 - 1;
      for (int x = pill.x0; x <= pill.x1; ++x) {
        if (row[x] <= pill.fill + kInkContrast / 2) {
          first = std::min(first, x);
          last = x;
        }
      }
      for (int x = pill.x0; x <= pill.x1; ++x) {
        const int lighter = x >= first && x <= last ? std::max(0, row[x] - pill.fill) : 0;
        row[x] = static_cast<std::uint8_t>(
            std::clamp(pill.ground - lighter * pill.ground / span, 0, pill.ground));
      }
    }
  }
  return out;
}

// A piece of text on a tint of its own (a code span's, a mention's block), drawn with far less
// contrast to that tint than the line's text has to its ground: the tint's grey and the piece's
// darkest ink, as the engine gets them (inverted with the line).
struct Tinted {
  int tint = 0;
  int darkest = 0;
};

// A tint differs from the line's ground by this many grey levels or more.
constexpr int kTintStep = 8;
// The tint is read this many pixels around a piece's box.
constexpr int kTintRing = 2;
// Text on a tint is given the line's contrast where it has under this many tenths of it (a
// coloured code span on a dark page has about 6); a grey status on a chip, with about 7.5, reads
// as it is.
constexpr int kTintContrastTenths = 7;

// The pieces of kept ink in x0..x1, y0..y1 (exclusive ends) that stand on a tint of their own
// with far less contrast than `base` to `darkest`, by piece index.
std::map<int, Tinted> tinted_pieces(const GreyImage& grey, const InkMap& ink, int x0, int y0,
                                    int x1, int y1, bool invert, int base, int darkest) {
  const auto value = [&](std::size_t i) { return invert ? 255 - grey.pixels[i] : grey.pixels[i]; };
  std::map<int, Tinted> out;
  std::vector<bool> seen(ink.pieces.size(), false);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * grey.width + x;
      if (ink.label[i] == 0 || !kept_ink(ink, i) || seen[ink.label[i] - 1])
        continue;
      const int index = ink.label[i] - 1;
      seen[index] = true;
      const Piece& p = ink.pieces[index];
      std::array<int, 256> around{};
      int count = 0, own = 255;
      for (int v = std::max(y0, p.y0 - kTintRing); v <= std::min(y1 - 1, p.y1 + kTintRing); ++v) {
        for (int u = std::max(x0, p.x0 - kTintRing); u <= std::min(x1 - 1, p.x1 + kTintRing); ++u) {
          const std::size_t j = static_cast<std::size_t>(v) * grey.width + u;
          if (ink.label[j] == index + 1)
            own = std::min(own, value(j));
          else if (ink.label[j] == 0 && (u < p.x0 || u > p.x1 || v < p.y0 || v > p.y1)) {
            ++around[value(j)];
            ++count;
          }
        }
      }
      int tint = base;
      for (int v = 0, k = 0; v < 256 && count > 0; ++v) {
        k += around[v];
        if (k * 2 >= count) {
          tint = v;
          break;
        }
      }
      if (std::abs(tint - base) >= kTintStep && own < tint &&
          (tint - own) * 10 < (base - darkest) * kTintContrastTenths)
        out[index] = Tinted{tint, own};
    }
  }
  return out;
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
      if (ink.label[i] == 0 || !kept_ink(ink, i))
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
      if (ink.label[i] == 0 || !kept_ink(ink, i))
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
  // Text on a tint of its own is given the contrast of the line's text to its ground.
  // Each pixel of such a piece's box that is its ink or no ink, by the piece's index, or -1.
  const std::map<int, Tinted> tinted =
      tinted_pieces(grey, ink, x0, y0, x1, y1, invert, base, darkest);
  std::vector<int> owner;
  if (!tinted.empty())
    owner.assign(static_cast<std::size_t>(x1 - x0) * (y1 - y0), -1);
  for (const auto& [index, t] : tinted) {
    const Piece& p = ink.pieces[index];
    for (int y = std::max(y0, p.y0); y <= std::min(y1 - 1, p.y1); ++y) {
      for (int x = std::max(x0, p.x0); x <= std::min(x1 - 1, p.x1); ++x) {
        const int label = ink.label[static_cast<std::size_t>(y) * grey.width + x];
        if (label == 0 || label == index + 1)
          owner[static_cast<std::size_t>(y - y0) * (x1 - x0) + (x - x0)] = index;
      }
    }
  }
  const int margin = 4;
  GreyImage out;
  out.width = x1 - x0 + 2 * margin;
  out.height = y1 - y0 + 2 * margin;
  out.pixels.assign(static_cast<std::size_t>(out.width) * out.height, 255);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * grey.width + x;
      int v = grey.pixels[i];
      if (ink.label[i] != 0 && !kept_ink(ink, i))
        v = ground;
      if (invert)
        v = 255 - v;
      const int own =
          owner.empty() ? -1 : owner[static_cast<std::size_t>(y - y0) * (x1 - x0) + (x - x0)];
      if (own >= 0) {
        const Tinted& t = tinted.at(own);
        v = std::clamp(base - (t.tint - v) * (base - darkest) / (t.tint - t.darkest), 0, base);
      }
      // A flat tint nearer the ground than the ink (a mention's or a code span's block) is ground.
      if (ink.label[i] == 0 && v * 2 > base + darkest)
        v = base;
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
}  // namespace

std::vector<PreparedLine> prepare_lines(const GreyImage& grey, const FrameAnalysis& frame,
                                        bool enlarge_small_text) {
  std::vector<PreparedLine> out;
  const GreyImage turned = frame.pills.empty() ? GreyImage{} : pills_turned(grey, frame.pills);
  const GreyImage& source = frame.pills.empty() ? grey : turned;
  for (const LineBox& box : frame.lines) {
    // A line alone reads best enlarged as it is: lightened, 13 px names lost strokes ("丁"
    // read "本").
    const int factor = enlarge_small_text ? upscale_factor(box.height) : 1;
    GreyImage alone = line_image(source, frame.ink, box);
    GreyImage latin;
    if (enlarge_small_text && latin_upscale_factor(box.height) > 1.0)
      latin = enlarged(alone, latin_upscale_factor(box.height), 1.0);
    const int width = alone.width;
    GreyImage image = enlarged(std::move(alone), factor, 1.0);
    const int scale = image.width / width;
    out.push_back(PreparedLine{box, std::move(image), scale, std::move(latin)});
  }
  return out;
}

}  // namespace bm::native::system
