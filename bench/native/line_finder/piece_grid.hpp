#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "line_finder/line_finder.hpp"

namespace bm::native::system {

// Pieces by the cells of a grid that their boxes (or their centres) cover, so that the pieces
// near a place are found without looking at every other piece.
class PieceGrid {
 public:
  PieceGrid(int width, int height, int cell)
      : cell_(std::max(1, cell)),
        columns_(width / cell_ + 1),
        rows_(height / cell_ + 1),
        cells_(static_cast<std::size_t>(columns_) * rows_) {}

  void add_box(int index, const Piece& p) {
    for (int r = row(p.y0); r <= row(p.y1); ++r) {
      for (int c = column(p.x0); c <= column(p.x1); ++c)
        cells_[static_cast<std::size_t>(r) * columns_ + c].push_back(index);
    }
  }

  void add_centre(int index, const Piece& p) {
    const std::size_t at =
        static_cast<std::size_t>(row((p.y0 + p.y1) / 2)) * columns_ + column((p.x0 + p.x1) / 2);
    cells_[at].push_back(index);
  }

  // Whether `hit` holds for a piece listed in a cell that the box x0..x1, y0..y1 touches.
  template <typename Hit>
  bool any(int x0, int y0, int x1, int y1, const Hit& hit) const {
    for (int r = row(y0); r <= row(y1); ++r) {
      for (int c = column(x0); c <= column(x1); ++c) {
        for (int index : cells_[static_cast<std::size_t>(r) * columns_ + c]) {
          if (hit(index))
            return true;
        }
      }
    }
    return false;
  }

 private:
  int row(int y) const { return std::clamp(y / cell_, 0, rows_ - 1); }
  int column(int x) const { return std::clamp(x / cell_, 0, columns_ - 1); }

  int cell_, columns_, rows_;
  std::vector<std::vector<int>> cells_;
};

// The pieces that are text, by the cells their boxes cover.
inline PieceGrid text_grid(const std::vector<Piece>& pieces, int width, int height, int cell) {
  PieceGrid grid(width, height, cell);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].text())
      grid.add_box(static_cast<int>(i), pieces[i]);
  }
  return grid;
}

}  // namespace bm::native::system
