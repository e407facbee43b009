#include "recognition/recognizer.hpp"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "recognition/line_assembly.hpp"
#include "recognition/line_reader.hpp"
#include "recognition/onnx_model.hpp"
#include "recognition/text_detector.hpp"

namespace bm::recognition {

namespace {

// More threads than this gave no more speed on a 520 x 700 frame.
constexpr int kMaxThreads = 6;

// After a frame, this long without another, the memory the runs used is given back.
constexpr auto kSettleTime = std::chrono::seconds(10);

class TrainedRecognizer : public Recognizer {
 public:
  TrainedRecognizer(std::unique_ptr<OnnxModel> detector, std::unique_ptr<OnnxModel> reader,
                    CharacterSet characters, Settings settings, int workers)
      : detector_(std::move(detector)),
        reader_(std::move(reader)),
        characters_(std::move(characters)),
        settings_(settings),
        workers_(workers) {}

  ~TrainedRecognizer() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (settler_.joinable())
      settler_.join();
  }

  Result<std::vector<RecognizedLine>> read(const GreyFrame& frame) override {
    if (frame.width <= 0 || frame.height <= 0)
      return std::vector<RecognizedLine>{};
    begin_read();
    auto lines = read_frame(frame);
    end_read();
    return lines;
  }

  const Settings& settings() const override { return settings_; }

 private:
  Result<std::vector<RecognizedLine>> read_frame(const GreyFrame& frame) {
    auto boxes = detect_text(*detector_, frame, settings_);
    if (!boxes)
      return boxes.status();
    std::vector<Box> line_boxes;
    for (const TextBox& b : *boxes)
      line_boxes.push_back(b.box);
    auto reads = read_lines(*reader_, characters_, frame, line_boxes, settings_, workers_);
    if (!reads)
      return reads.status();
    std::vector<BoxReading> readings;
    for (std::size_t i = 0; i < boxes->size(); ++i)
      readings.push_back(BoxReading{(*boxes)[i], std::move((*reads)[i])});
    return assemble_lines(readings, frame, settings_);
  }

  void begin_read() {
    std::lock_guard lock(mutex_);
    ++reading_;
  }

  void end_read() {
    std::lock_guard lock(mutex_);
    --reading_;
    last_read_ = std::chrono::steady_clock::now();
    unsettled_ = true;
    if (!settler_.joinable()) {
      try {
        settler_ = std::thread([this] { settle(); });
      } catch (const std::system_error&) {
        // The memory stays with the pool, to be used by the next frame.
      }
    }
    wake_.notify_all();
  }

  // Gives the memory back once no frame has been read for kSettleTime.
  void settle() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!unsettled_ || reading_ > 0) {
        wake_.wait(lock);
        continue;
      }
      const auto due = last_read_ + kSettleTime;
      if (std::chrono::steady_clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      unsettled_ = false;
      // Under the lock, so that no read runs meanwhile; a failure leaves the memory in the pool.
      (void)detector_->release_memory(detector_input(GreyFrame{1, 1, {255}}));
      malloc_trim(0);
    }
  }

  std::unique_ptr<OnnxModel> detector_;
  std::unique_ptr<OnnxModel> reader_;
  CharacterSet characters_;
  Settings settings_;
  int workers_;

  std::mutex mutex_;
  std::condition_variable wake_;
  int reading_ = 0;
  bool unsettled_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point last_read_;
  std::thread settler_;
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
  // The cores this process may run on (a CPU set or taskset gives fewer than the machine has).
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    cores = CPU_COUNT(&allowed);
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
  // The recogniser's runs are small: one thread each, `threads` of them side by side.
  auto reader = OnnxModel::load(files.recognizer, 1);
  if (!reader)
    return reader.status();
  auto characters = load_characters(files.characters);
  if (!characters)
    return characters.status();
  return std::shared_ptr<Recognizer>(std::make_shared<TrainedRecognizer>(
      std::move(*detector), std::move(*reader), std::move(*characters), settings, threads));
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
