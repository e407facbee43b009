/*
 * Decodes PNG frames row by row into grey and derives two measures from them. One is an MD5 hash
 * of a 32 by 32 grey thumbnail. The other is the pixel offset between two frames of the same size,
 * with counts of the rows they share at that offset and with no shift. No full-size colour image
 * is kept, and decode errors are passed on as the result's error.
 */
#include <optional>
#include <vector>

#include "image/png.hpp"
#include "text/digest.hpp"
#include "text/grey.hpp"
#include "text/pixel_offset.hpp"
#include "text/text.hpp"

namespace bm::text {

namespace {

constexpr std::uint32_t kThumbnailSide = 32;

// Decoded straight to grey, row by row; no full-size colour buffer.
Result<GreyImage> decode_grey(std::span<const std::uint8_t> bytes) {
  GreyImage grey;
  const auto status = image::decode_png_rows(
      bytes,
      [&](std::uint32_t w, std::uint32_t h) {
        grey.width = w;
        grey.height = h;
        grey.pixels.resize(std::size_t{w} * h);
      },
      [&](std::uint32_t y, std::span<const std::uint8_t> rgba) {
        // Each decoded row is written straight into its place in the grey image.
        grey_row(rgba.data(), grey.pixels.data() + std::size_t{y} * grey.width, grey.width);
      });
  if (!status)
    return make_error(status.error());
  return grey;
}

}  // namespace

Result<std::string> frame_hash(std::span<const std::uint8_t> image) {
  // Each decoded row goes to grey and into the thumbnail while it is still in cache. The
  // frames of a run share one size, so the filter weights are kept from the last call.
  thread_local std::optional<TriangleResizer> thumb;
  const auto status = image::decode_png_rows(
      image,
      [&](std::uint32_t w, std::uint32_t h) {
        // The resizer is kept per thread, so concurrent callers never share one. A frame of the
        // same size only resets it; any other size builds new weights.
        if (thumb && thumb->in_width() == w && thumb->in_height() == h)
          thumb->reset();
        else
          thumb.emplace(w, h, kThumbnailSide, kThumbnailSide);
      },
      [&](std::uint32_t y, std::span<const std::uint8_t> rgba) {
        // The grey row goes into the resizer's own buffer, so add_row skips its copy. rgba.size()
        // / 4 is the row's pixel count.
        grey_row(rgba.data(), thumb->row_buffer(y), rgba.size() / 4);
        thumb->add_row(y, thumb->row_buffer(y));
      });
  if (!status)
    return make_error(status.error());
  // The digest covers only the 1024 thumbnail bytes, so frames that differ only in fine detail can
  // share a hash.
  return md5_hex(thumb->result().pixels);
}

Result<PixelOffset> measure_pixel_offset(std::span<const std::uint8_t> a,
                                         std::span<const std::uint8_t> b) {
  auto ga = decode_grey(a);
  if (!ga)
    return make_error(ga.error());
  auto gb = decode_grey(b);
  if (!gb)
    return make_error(gb.error());
  if (ga->width != gb->width || ga->height != gb->height)
    return make_error("两张截图尺寸不同，无法计算滚动位移");
  const std::uint64_t offset = pixel_offset_fast(*ga, *gb);
  // With an offset of zero, neither overlap is measured and both sets of counts keep their
  // defaults. Otherwise the rows are compared at the found offset and again with no shift.
  const SharedRows shared = offset == 0 ? SharedRows{} : shared_rows(*ga, *gb, offset);
  const SharedRows unmoved = offset == 0 ? SharedRows{} : shared_rows(*ga, *gb, 0);
  return PixelOffset{offset,           shared.matching, shared.inked, shared.content_up,
                     unmoved.matching, unmoved.inked};
}

Result<std::uint64_t> calculate_pixel_offset(std::span<const std::uint8_t> a,
                                             std::span<const std::uint8_t> b) {
  auto m = measure_pixel_offset(a, b);
  // Only the offset is passed on; the shared-row counts are dropped.
  if (!m)
    return make_error(m.error());
  return m->offset;
}

}  // namespace bm::text
