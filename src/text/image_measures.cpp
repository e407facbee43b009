#include "image/png.hpp"
#include "text/digest.hpp"
#include "text/grey.hpp"
#include "text/pixel_offset.hpp"
#include "text/text.hpp"

namespace bm::text {

namespace {

constexpr std::uint32_t kThumbnailSide = 32;

Result<GreyImage> decode_grey(std::span<const std::uint8_t> bytes) {
  auto rgba = image::decode_png(bytes);
  if (!rgba)
    return make_error(rgba.error());
  return to_grey(*rgba);
}

}  // namespace

Result<std::string> frame_hash(std::span<const std::uint8_t> image) {
  auto grey = decode_grey(image);
  if (!grey)
    return make_error(grey.error());
  const auto thumb = resize_triangle(*grey, kThumbnailSide, kThumbnailSide);
  return md5_hex(thumb.pixels);
}

Result<std::uint64_t> calculate_pixel_offset(std::span<const std::uint8_t> a,
                                             std::span<const std::uint8_t> b) {
  auto ga = decode_grey(a);
  if (!ga)
    return make_error(ga.error());
  auto gb = decode_grey(b);
  if (!gb)
    return make_error(gb.error());
  if (ga->width != gb->width || ga->height != gb->height)
    return make_error("两张截图尺寸不同，无法计算滚动位移");
  return pixel_offset_fast(*ga, *gb);
}

}  // namespace bm::text
