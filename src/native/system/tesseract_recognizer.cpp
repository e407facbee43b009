#include "native/system/tesseract_recognizer.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "image/png.hpp"

namespace bm::native::system {

namespace {

constexpr const char* kDomain = "tesseract";
constexpr double kSmallTextGamma = 0.8;
// A line cut by an edge or a rule comes out below the presets' 0.5, however sure the engine is:
// with "日" cut at its top it reads "H" at 0.9.
constexpr float kEdgeLinePenalty = 0.45f;

Recognition failure(std::int64_t code, std::string description, std::string user_info = "") {
  Recognition r;
  r.error = RecognitionError{code, std::move(description), kDomain, std::move(user_info)};
  return r;
}

EngineMode page_mode(LineLayout layout) {
  switch (layout) {
    case LineLayout::kOneColumn:
      return EngineMode::kSingleColumn;
    case LineLayout::kOneBlock:
      return EngineMode::kSingleBlock;
    case LineLayout::kSparseText:
      return EngineMode::kSparseText;
    default:
      return EngineMode::kAutomatic;
  }
}

TextObservation observation(std::string text, float confidence, const LineBox& box, double W,
                            double H, const std::vector<bool>& rules) {
  // A line touching the top or bottom edge, or a rule (the border of a sticky header that
  // content scrolls under), is most likely cut by it, and a cut line reads wrong while the
  // engine stays confident; the frame before or after shows it whole.
  if (touches_edge_or_rule(rules, box.y, box.y + box.height - 1))
    confidence *= kEdgeLinePenalty;
  TextObservation obs;
  obs.candidates.push_back(TextCandidate{std::move(text), confidence});
  obs.bounding_box =
      NormalizedRect{box.x / W, 1.0 - (box.y + box.height) / H, box.width / W, box.height / H};
  return obs;
}

}  // namespace

// Threads that take the lines of the images being read, one line at a time; the thread that
// asks for an image's lines takes them too, so an image never waits for a busy pool alone.
// One pool serves the process. It is made after the library is loaded, so that at exit its
// threads, and their engines, end before the library's own statics do.
class LinePool {
 public:
  ~LinePool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_)
      t.join();
  }

  // Runs job(0) .. job(n - 1) here and on up to `helpers` of the pool's threads, started as
  // needed (each runs `start` first); returns once all have run.
  void run(int n, int helpers, const std::function<void(int)>& job,
           const std::function<void()>& start) {
    auto batch = std::make_shared<Batch>();
    batch->job = &job;
    batch->n = n;
    batch->helpers = helpers;
    {
      std::lock_guard lock(mutex_);
      while (static_cast<int>(threads_.size()) < helpers) {
        threads_.emplace_back([this, start] {
          start();
          serve();
        });
      }
      batches_.push_back(batch);
    }
    wake_.notify_all();
    work_on(*batch);
    std::unique_lock lock(mutex_);
    std::erase(batches_, batch);
    batch->finished.wait(lock, [&] { return batch->done == batch->n; });
  }

 private:
  struct Batch {
    const std::function<void(int)>* job = nullptr;
    int n = 0;
    std::atomic<int> next{0};
    int helpers = 0;
    int joined = 0;  // the pool's threads on it; guarded by the pool's mutex, as `done`
    int done = 0;
    std::condition_variable finished;
  };

  // Takes the batch's jobs until none is left.
  void work_on(Batch& batch) {
    for (int i = batch.next++; i < batch.n; i = batch.next++) {
      (*batch.job)(i);
      std::lock_guard lock(mutex_);
      if (++batch.done == batch.n)
        batch.finished.notify_all();
    }
  }

  // A batch with jobs left and room for another helper, under the mutex.
  std::shared_ptr<Batch> open_batch() const {
    for (const auto& b : batches_) {
      if (b->next < b->n && b->joined < b->helpers)
        return b;
    }
    return nullptr;
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      std::shared_ptr<Batch> batch;
      wake_.wait(lock, [&] { return stop_ || (batch = open_batch()) != nullptr; });
      if (stop_)
        return;
      ++batch->joined;
      lock.unlock();
      work_on(*batch);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Batch>> batches_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

LinePool& line_pool() {
  static LinePool pool;
  return pool;
}

int worker_count(int workers) {
  if (workers > 0)
    return std::min(workers, kMaxWorkers);
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, kMaxWorkers);
}

Recognition TesseractRecognizer::recognize(std::span<const std::uint8_t> encoded_image) {
  auto decoded = image::decode_png(encoded_image);
  if (!decoded)
    return failure(1, "the image cannot be decoded", decoded.error());
  if (decoded->width == 0 || decoded->height == 0)
    return Recognition{std::nullopt, std::vector<TextObservation>{}};

  std::string error;
  Engine* engine = thread_engine(options_.languages, error);
  if (engine == nullptr)
    return failure(2, "the recogniser is not available", error);

  GreyImage grey = prepare_grey(decoded->pixels, static_cast<int>(decoded->width),
                                static_cast<int>(decoded->height));
  // The whole frame's rules are needed in every layout; its lines only in the own one.
  const bool own_lines = options_.layout == LineLayout::kOwnLines;
  FrameAnalysis frame;
  if (own_lines)
    frame = analyse_frame(grey);
  else
    frame.rules = find_rules(grey);
  const std::vector<bool>& rules = frame.rules;
  const double W = grey.width;
  const double H = grey.height;
  std::vector<TextObservation> observations;

  if (own_lines) {
    const std::vector<PreparedLine> prepared =
        prepare_lines(grey, frame, options_.enlarge_small_text);
    // Each line is read alone, so it reads the same on any worker's engine; the results keep
    // the lines' order.
    struct Read {
      std::optional<std::vector<EngineLine>> lines;
      std::string error;
    };
    std::vector<Read> reads(prepared.size());
    const std::string& languages = options_.languages;
    const auto read = [&](int i) {
      Read& r = reads[static_cast<std::size_t>(i)];
      Engine* mine = thread_engine(languages, r.error);
      if (mine == nullptr)
        return;
      r.lines = run_engine(*mine, prepared[i].image, EngineMode::kSingleLine, prepared[i].scale);
      // The single-line mode finds nothing in some short lines (a two-character name in colour
      // on a dark bubble) that the raw-line mode reads right. Everywhere else the raw-line mode
      // read worse.
      if (r.lines && r.lines->empty())
        r.lines = run_engine(*mine, prepared[i].image, EngineMode::kRawLine, prepared[i].scale);
    };
    const int n = static_cast<int>(prepared.size());
    const int workers = worker_count(options_.workers);
    if (workers > 1 && n > 1) {
      // The largest images first, so that no worker is left with a long line at the end.
      std::vector<int> order(prepared.size());
      for (int i = 0; i < n; ++i)
        order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return prepared[a].image.pixels.size() > prepared[b].image.pixels.size();
      });
      // A new thread loads its engine before it takes a line.
      line_pool().run(
          n, workers - 1, [&](int k) { read(order[k]); },
          [languages] {
            std::string ignored;
            (void)thread_engine(languages, ignored);
          });
    } else {
      for (int i = 0; i < n; ++i)
        read(i);
    }
    for (std::size_t i = 0; i < prepared.size(); ++i) {
      if (!reads[i].error.empty())
        return failure(2, "the recogniser is not available", reads[i].error);
      if (!reads[i].lines)
        return failure(3, "recognition failed");
      std::string text;
      float confidence = 1.0f;
      for (const EngineLine& l : *reads[i].lines) {
        text += text.empty() ? l.text : " " + l.text;
        confidence = std::min(confidence, l.confidence);
      }
      if (!text.empty())
        observations.push_back(
            observation(std::move(text), confidence, prepared[i].box, W, H, rules));
    }
    return Recognition{std::nullopt, std::move(observations)};
  }

  const int factor = options_.enlarge_small_text ? upscale_factor(estimate_text_height(grey)) : 1;
  GreyImage image = enlarged(grey, factor, kSmallTextGamma);
  const int scale = image.width / grey.width;
  auto lines = run_engine(*engine, image, page_mode(options_.layout), scale);
  if (!lines)
    return failure(3, "recognition failed");
  for (EngineLine& l : *lines) {
    const int top = l.top / scale, bottom = (l.bottom - 1) / scale;
    const LineBox box{l.left / scale, top, (l.right - l.left) / scale, bottom - top + 1};
    observations.push_back(observation(std::move(l.text), l.confidence, box, W, H, rules));
  }
  return Recognition{std::nullopt, std::move(observations)};
}

}  // namespace bm::native::system
