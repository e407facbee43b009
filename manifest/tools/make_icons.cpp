// Writes the bundle icons into a directory: make_icons <dir>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image/png.hpp"
#include "manifest/app_manifest.hpp"

namespace {

// Draws a square icon of the given side and encodes it as PNG; an encoding failure ends the
// process with status 1, so callers always get bytes.
std::vector<std::uint8_t> png_of(int size) {
  bm::image::RgbaImage img;
  img.width = img.height = static_cast<std::uint32_t>(size);
  img.pixels = bm::manifest::draw_icon(size);
  auto png = bm::image::encode_png(img, 9, true);
  if (!png) {
    std::fprintf(stderr, "make_icons: %s\n", png.error().c_str());
    std::exit(1);
  }
  return *png;
}

// Appends the low `bytes` bytes of v, least significant first: v=0x0120, bytes=2 gives 0x20 then
// 0x01.
void put_le(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Appends all four bytes of v, most significant first, as the ICNS lengths need.
void put_be(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// An ICO file whose entries are PNG images.
std::vector<std::uint8_t> ico(const std::vector<int>& sizes) {
  // Every PNG is encoded before the directory is written, because each entry needs its image's
  // size and offset.
  std::vector<std::vector<std::uint8_t>> images;
  for (int s : sizes)
    images.push_back(png_of(s));
  std::vector<std::uint8_t> out;
  put_le(out, 0, 2);
  put_le(out, 1, 2);
  put_le(out, static_cast<std::uint32_t>(sizes.size()), 2);
  // Image data starts after the 6-byte header and one 16-byte entry per image: for four sizes, 6 +
  // 64 = 70.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // A size byte cannot hold 256, so 256 is stored as 0, which ICO readers take as 256.
    out.push_back(static_cast<std::uint8_t>(sizes[i] >= 256 ? 0 : sizes[i]));
    out.push_back(static_cast<std::uint8_t>(sizes[i] >= 256 ? 0 : sizes[i]));
    out.push_back(0);
    out.push_back(0);
    // One colour plane and 32 bits per pixel.
    put_le(out, 1, 2);
    put_le(out, 32, 2);
    put_le(out, static_cast<std::uint32_t>(images[i].size()), 4);
    put_le(out, offset, 4);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& img : images)
    out.insert(out.end(), img.begin(), img.end());
  return out;
}

// An ICNS file with PNG chunks.
std::vector<std::uint8_t> icns() {
  const std::pair<const char*, int> chunks[] = {{"icp5", 32}, {"ic07", 128}, {"ic08", 256}};
  std::vector<std::uint8_t> body;
  for (const auto& [type, size] : chunks) {
    auto png = png_of(size);
    body.insert(body.end(), type, type + 4);
    // A chunk's length counts its own 4-byte type and 4-byte length, hence the 8.
    put_be(body, static_cast<std::uint32_t>(png.size() + 8));
    body.insert(body.end(), png.begin(), png.end());
  }
  std::vector<std::uint8_t> out = {'i', 'c', 'n', 's'};
  // The file length likewise includes the 8-byte "icns" header.
  put_be(out, static_cast<std::uint32_t>(body.size() + 8));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // One check after the write also catches a failed open, since that leaves the stream failed.
  if (!f) {
    std::fprintf(stderr, "make_icons: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icons <dir>\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  write(dir / "32x32.png", png_of(32));
  write(dir / "128x128.png", png_of(128));
  write(dir / "128x128@2x.png", png_of(256));
  write(dir / "icon.icns", icns());
  write(dir / "icon.ico", ico({16, 32, 48, 256}));
  return 0;
}
