#pragma once

#include <memory>

#include "native/system/text_recognizer.hpp"
#include "recognition/recognizer.hpp"

namespace bm::native::system {

// The trained detector and recogniser (src/recognition) behind the system's recogniser: the
// image decoded once, made grey (dark text on a light ground) and read; one observation per line,
// top to bottom.
class TrainedRecognizer : public TextRecognizer {
 public:
  // The process's shared recogniser, loaded on first use.
  TrainedRecognizer() = default;
  // A recogniser of the caller's (other settings or models).
  explicit TrainedRecognizer(std::shared_ptr<recognition::Recognizer> recognizer)
      : recognizer_(std::move(recognizer)) {}
  Recognition recognize(std::span<const std::uint8_t> encoded_image) override;

 private:
  std::shared_ptr<recognition::Recognizer> recognizer_;
};

}  // namespace bm::native::system
