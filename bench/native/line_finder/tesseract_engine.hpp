#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "line_finder/grey_image.hpp"

namespace bm::native::system {

// How the engine segments the image it is given.
enum class EngineMode {
  kSingleLine,
  kRawLine,
  kAutomatic,
  kSingleColumn,
  kSingleBlock,
  kSparseText,
};

// A line as the engine reads it.
struct EngineLine {
  std::string text;
  float confidence = 0;
  int left = 0, top = 0, right = 0, bottom = 0;  // in pixels of the image given to the engine
};

struct Engine;

// An engine lent to one job: no other thread uses it until the lease ends and it goes back.
class EngineLease {
 public:
  EngineLease() = default;
  EngineLease(EngineLease&& other) noexcept;
  EngineLease& operator=(EngineLease&&) = delete;
  ~EngineLease();

  Engine* get() const { return engine_.get(); }

 private:
  friend EngineLease lend_engine(const std::string& languages, std::string& error);
  std::string languages_;
  std::unique_ptr<Engine> engine_;
};

// An idle engine for the models, or a new one; empty with `error` set when the library or the
// models cannot be loaded. The library is loaded on first use, with OpenMP limited to one
// thread.
EngineLease lend_engine(const std::string& languages, std::string& error);

// How long the engines beyond the first of each set of models stay once none is lent: longer
// than a run's pause between two frames, short enough that the memory of a run's engines comes
// back soon after it.
inline constexpr std::chrono::seconds kSpareEngineLife{20};

// The engines there are, lent or idle.
int engines_held();

// Lets go of the idle engines beyond the first of each set of models at once.
void release_spare_engines();

// Recognises the image (dark on white, enlarged `scale` times) in the mode given; nothing when
// the engine fails.
std::optional<std::vector<EngineLine>> run_engine(Engine& engine, const GreyImage& image,
                                                  EngineMode mode, int scale);

// Removes the spaces the recogniser puts between two CJK characters.
std::string remove_cjk_spaces(const std::string& text);

// Whether the text has a CJK character (an ideograph, kana, CJK punctuation, a full-width form).
bool has_cjk(const std::string& text);

}  // namespace bm::native::system
