#pragma once

#include <memory>
#include <string>
#include <vector>

#include "models/result.hpp"
#include "recognition/frame.hpp"
#include "recognition/settings.hpp"

namespace bm::recognition {

// Where the models are: the detector, the recogniser and its character list.
struct ModelFiles {
  std::string detector;
  std::string recognizer;
  std::string characters;
};

// The files installed with the build (scripts/install-deps.sh puts them there).
ModelFiles installed_models();

// The trained text detector and recogniser (PP-OCRv4, differentiable binarisation and a
// CTC line recogniser), kept loaded. read may be called from several threads at once.
class Recognizer {
 public:
  static Result<std::shared_ptr<Recognizer>> load(const ModelFiles& files, Settings settings = {});
  virtual ~Recognizer() = default;
  // The frame's lines, top to bottom.
  virtual Result<std::vector<RecognizedLine>> read(const GreyFrame& frame) = 0;
  virtual const Settings& settings() const = 0;
};

// The process's recogniser with the default settings, loaded on first use and kept.
Result<std::shared_ptr<Recognizer>> shared_recognizer();

// The number of threads the models use for `threads` (as in Settings) on this machine.
int thread_count(double threads);

}  // namespace bm::recognition
