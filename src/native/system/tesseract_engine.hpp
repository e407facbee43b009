#pragma once

#include <optional>
#include <string>
#include <vector>

#include "native/system/grey_image.hpp"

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

// This thread's engine for the models, created on first use; nullptr with `error` set when the
// library or the models cannot be loaded. The library is loaded on first use, with OpenMP
// limited to one thread.
Engine* thread_engine(const std::string& languages, std::string& error);

// Recognises the image (dark on white, enlarged `scale` times) in the mode given; nothing when
// the engine fails.
std::optional<std::vector<EngineLine>> run_engine(Engine& engine, const GreyImage& image,
                                                  EngineMode mode, int scale);

// Removes the spaces the recogniser puts between two CJK characters.
std::string remove_cjk_spaces(const std::string& text);

}  // namespace bm::native::system
