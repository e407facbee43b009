/*
 * Renders lines of text with Pango and Cairo into an RGBA image, noting each line's ink box, and
 * scores recognised text against expected text. render_lines first measures the lines on a 1 by 1
 * scratch surface to size the image, then draws each line and converts Cairo's ARGB32 words to
 * RGBA bytes. character_accuracy compares code points with spaces, tabs and newlines dropped,
 * using a Levenshtein distance kept in two rows.
 */
#include "native/text_render.hpp"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cstring>

namespace bm::testing {

namespace {

PangoLayout* make_layout(cairo_t* cr, const std::string& text, double font_px) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("Noto Sans CJK SC");
  // Absolute size is in Pango units, so font_px pixels are multiplied by PANGO_SCALE; the caller
  // must unref the returned layout.
  pango_font_description_set_absolute_size(font, font_px * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  return layout;
}

std::u32string code_points(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; the mask keeps its payload bits, for example 0xE4
    // with n = 3 keeps 0x04, and "中" (E4 B8 AD) decodes to 0x4E2D.
    std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    // A sequence cut short by the end of the string keeps only the bytes present.
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (cp != U' ' && cp != U'\t' && cp != U'\n')
      out.push_back(cp);
    i += n;
  }
  return out;
}

}  // namespace

RenderedText render_lines(const std::vector<std::string>& texts, double font_px, int width, int gap,
                          int margin, bool dark, int shift, int height) {
  // First pass: the lines' heights.
  cairo_surface_t* probe = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* pcr = cairo_create(probe);
  int total = margin * 2;
  std::vector<int> heights;
  for (const auto& t : texts) {
    PangoLayout* layout = make_layout(pcr, t, font_px);
    PangoRectangle ink, logical;
    pango_layout_get_pixel_extents(layout, &ink, &logical);
    heights.push_back(logical.height);
    // With two 22-pixel lines, gap 8 and margin 12 this reaches 24 + 30 + 30 = 84, and the unused
    // last gap is removed below, leaving 76.
    total += logical.height + gap;
    g_object_unref(layout);
  }
  cairo_destroy(pcr);
  cairo_surface_destroy(probe);
  if (height <= 0)
    height = total - gap;

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
  double ground = dark ? 0.12 : 1.0;
  double ink_colour = dark ? 0.92 : 0.1;
  cairo_set_source_rgb(cr, ground, ground, ground);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, ink_colour, ink_colour, ink_colour);

  RenderedText out;
  // A positive shift moves every line up; with a fixed height the top line can be cut off.
  int y = margin - shift;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PangoLayout* layout = make_layout(cr, texts[i], font_px);
    pango_cairo_context_set_font_options(pango_layout_get_context(layout), options);
    // Needed after changing the context's font options, or the layout keeps its earlier
    // measurements.
    pango_layout_context_changed(layout);
    PangoRectangle ink, logical;
    pango_layout_get_pixel_extents(layout, &ink, &logical);
    cairo_move_to(cr, margin, y);
    pango_cairo_show_layout(cr, layout);
    out.lines.push_back(RenderedLine{
        texts[i], BBox{static_cast<double>(margin + ink.x), static_cast<double>(y + ink.y),
                       static_cast<double>(ink.width), static_cast<double>(ink.height)}});
    // Lines advance by the first pass's logical heights, so the layout matches the height computed
    // there.
    y += heights[i] + gap;
    g_object_unref(layout);
  }
  cairo_font_options_destroy(options);
  // Flushing makes Cairo's drawing visible in the surface's memory before it is read.
  cairo_surface_flush(surface);

  out.image.width = static_cast<std::uint32_t>(width);
  out.image.height = static_cast<std::uint32_t>(height);
  out.image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      std::uint32_t p;
      // ARGB32 pixels are native-endian words with alpha in the top byte; the opaque background
      // painted first leaves alpha at 255, so premultiplication changes nothing.
      std::memcpy(&p, data + r * stride + c * 4, 4);
      std::uint8_t* q = &out.image.pixels[(static_cast<std::size_t>(r) * width + c) * 4];
      q[0] = static_cast<std::uint8_t>(p >> 16);
      q[1] = static_cast<std::uint8_t>(p >> 8);
      q[2] = static_cast<std::uint8_t>(p);
      q[3] = static_cast<std::uint8_t>(p >> 24);
    }
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return out;
}

double character_accuracy(const std::string& expected, const std::string& actual) {
  std::u32string a = code_points(expected);
  std::u32string b = code_points(actual);
  // An empty expected text would divide by zero below, so it scores 1 only against an empty actual
  // text.
  if (a.empty())
    return b.empty() ? 1.0 : 0.0;
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      cur[j] =
          std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    std::swap(prev, cur);
  }
  double d = static_cast<double>(prev[b.size()]);
  // Expected "第一段" against "第二段" is distance 1, giving 1 - 1/3 ≈ 0.67; "ab" against "wxyz" is
  // distance 4, giving -1, which is clamped to 0.
  return std::max(0.0, 1.0 - d / static_cast<double>(a.size()));
}

}  // namespace bm::testing
