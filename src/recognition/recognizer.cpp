#include "recognition/recognizer.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "recognition/line_assembly.hpp"
#include "recognition/line_reader.hpp"
#include "recognition/onnx_model.hpp"
#include "recognition/text_detector.hpp"

namespace bm::recognition {

namespace {

// More threads than this gave no more speed on a 520 x 700 frame.
constexpr int kMaxThreads = 6;

class TrainedRecognizer : public Recognizer {
 public:
  TrainedRecognizer(std::unique_ptr<OnnxModel> detector, std::unique_ptr<OnnxModel> reader,
                    CharacterSet characters, Settings settings)
      : detector_(std::move(detector)),
        reader_(std::move(reader)),
        characters_(std::move(characters)),
        settings_(settings) {}

  Result<std::vector<RecognizedLine>> read(const GreyFrame& frame) override {
    if (frame.width <= 0 || frame.height <= 0)
      return std::vector<RecognizedLine>{};
    auto boxes = detect_text(*detector_, frame, settings_);
    if (!boxes)
      return boxes.status();
    std::vector<Box> line_boxes;
    for (const TextBox& b : *boxes)
      line_boxes.push_back(b.box);
    auto reads = read_lines(*reader_, characters_, frame, line_boxes, settings_);
    if (!reads)
      return reads.status();
    std::vector<BoxReading> readings;
    for (std::size_t i = 0; i < boxes->size(); ++i)
      readings.push_back(BoxReading{(*boxes)[i], std::move((*reads)[i])});
    return assemble_lines(readings, frame, settings_);
  }

  const Settings& settings() const override { return settings_; }

 private:
  std::unique_ptr<OnnxModel> detector_;
  std::unique_ptr<OnnxModel> reader_;
  CharacterSet characters_;
  Settings settings_;
};

}  // namespace

ModelFiles installed_models() {
  const std::string dir = BM_RECOGNITION_MODELS_DIR;
  return {dir + "/ch_PP-OCRv4_det_infer.onnx", dir + "/ch_PP-OCRv4_rec_infer.onnx",
          dir + "/ppocr_keys_v1.txt"};
}

int thread_count(double threads) {
  if (threads >= 1)
    return static_cast<int>(threads);
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, kMaxThreads);
}

Result<std::shared_ptr<Recognizer>> Recognizer::load(const ModelFiles& files, Settings settings) {
  for (const std::string* path : {&files.detector, &files.recognizer, &files.characters}) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*path, ec))
      return make_error("the recogniser's file " + *path +
                        " is missing: install it with bash scripts/install-deps.sh");
  }
  const int threads = thread_count(settings.threads);
  auto detector = OnnxModel::load(files.detector, threads);
  if (!detector)
    return detector.status();
  auto reader = OnnxModel::load(files.recognizer, threads);
  if (!reader)
    return reader.status();
  auto characters = load_characters(files.characters);
  if (!characters)
    return characters.status();
  return std::shared_ptr<Recognizer>(std::make_shared<TrainedRecognizer>(
      std::move(*detector), std::move(*reader), std::move(*characters), settings));
}

Result<std::shared_ptr<Recognizer>> shared_recognizer() {
  static std::mutex mutex;
  static std::shared_ptr<Recognizer> loaded;
  std::lock_guard lock(mutex);
  if (loaded)
    return loaded;
  auto r = Recognizer::load(installed_models());
  if (!r)
    return r.status();
  loaded = *r;
  return loaded;
}

}  // namespace bm::recognition
