#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "models/result.hpp"

namespace bm::recognition {

// A float tensor: its shape and its values, row-major.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

// A model's output as the runtime holds it, valid only during the call it is handed to.
struct TensorView {
  std::vector<std::int64_t> shape;
  std::span<const float> values;
};

// One ONNX model in a session of its own, kept loaded. run may be called from several threads.
// The models of a process share one memory pool, grown only by what a run asks for.
class OnnxModel {
 public:
  // `threads` threads work inside one run.
  static Result<std::unique_ptr<OnnxModel>> load(const std::string& path, int threads);
  virtual ~OnnxModel() = default;
  // Runs the model on one input tensor and hands its first output to `use`, without a copy.
  virtual Status run(const Tensor& input, const std::function<Status(const TensorView&)>& use) = 0;
  // The model's first output for one input tensor, copied.
  Result<Tensor> run(const Tensor& input);
  // Runs the model on `probe` (a small input) and gives the memory pool's free chunks back to
  // the system.
  virtual Status release_memory(const Tensor& probe) = 0;
};

}  // namespace bm::recognition
