#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "models/result.hpp"

namespace bm::recognition {

// A float tensor: its shape and its values, row-major.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

// One ONNX model in a session of its own, kept loaded. run may be called from several threads.
class OnnxModel {
 public:
  static Result<std::unique_ptr<OnnxModel>> load(const std::string& path, int threads);
  virtual ~OnnxModel() = default;
  // The model's first output for one input tensor.
  virtual Result<Tensor> run(const Tensor& input) = 0;
};

}  // namespace bm::recognition
