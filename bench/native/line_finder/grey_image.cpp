/*
 * Converts an RGBA frame to the line finder's grey image through the recogniser's own grey
 * conversion, moving its pixels over without copying them.
 */
#include "line_finder/grey_image.hpp"

#include "recognition/grey.hpp"

namespace bm::native::system {

GreyImage prepare_grey(std::span<const std::uint8_t> rgba, int width, int height) {
  recognition::GreyFrame g = recognition::grey_of_rgba(rgba, width, height);
  return GreyImage{g.width, g.height, std::move(g.pixels)};
}

}  // namespace bm::native::system
