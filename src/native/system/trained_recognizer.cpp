#include "native/system/trained_recognizer.hpp"

#include "image/png.hpp"
#include "recognition/grey.hpp"

namespace bm::native::system {

namespace {

constexpr const char* kDomain = "recognition";

Recognition failure(std::int64_t code, std::string description, std::string user_info = "") {
  Recognition r;
  r.error = RecognitionError{code, std::move(description), kDomain, std::move(user_info)};
  return r;
}

}  // namespace

Recognition TrainedRecognizer::recognize(std::span<const std::uint8_t> encoded_image) {
  auto decoded = image::decode_png(encoded_image);
  if (!decoded)
    return failure(1, "the image cannot be decoded", decoded.error());
  if (decoded->width == 0 || decoded->height == 0)
    return Recognition{std::nullopt, std::vector<TextObservation>{}};
  std::shared_ptr<recognition::Recognizer> recognizer = recognizer_;
  if (!recognizer) {
    auto shared = recognition::shared_recognizer();
    if (!shared)
      return failure(2, "the recogniser is not available", shared.error());
    recognizer = *shared;
  }
  const int W = static_cast<int>(decoded->width), H = static_cast<int>(decoded->height);
  const recognition::GreyFrame frame = recognition::grey_of_rgba(decoded->pixels, W, H);
  auto lines = recognizer->read(frame);
  if (!lines)
    return failure(3, "recognition failed", lines.error());
  std::vector<TextObservation> observations;
  for (recognition::RecognizedLine& l : *lines) {
    TextObservation obs;
    obs.candidates.push_back(TextCandidate{std::move(l.text), l.confidence});
    const recognition::Box& b = l.box;
    obs.bounding_box =
        NormalizedRect{static_cast<double>(b.x) / W, 1.0 - static_cast<double>(b.y + b.height) / H,
                       static_cast<double>(b.width) / W, static_cast<double>(b.height) / H};
    observations.push_back(std::move(obs));
  }
  return Recognition{std::nullopt, std::move(observations)};
}

}  // namespace bm::native::system
