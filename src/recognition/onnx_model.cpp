#include "recognition/onnx_model.hpp"

#include <onnxruntime_cxx_api.h>

#include <mutex>

namespace bm::recognition {

namespace {

Ort::Env& environment() {
  static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "brindlemoss");
  return env;
}

class OrtModel : public OnnxModel {
 public:
  OrtModel(Ort::Session session, std::string input, std::string output)
      : session_(std::move(session)), input_(std::move(input)), output_(std::move(output)) {}

  Result<Tensor> run(const Tensor& input) override {
    try {
      const Ort::MemoryInfo memory =
          Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
      Ort::Value in = Ort::Value::CreateTensor<float>(
          memory, const_cast<float*>(input.values.data()), input.values.size(), input.shape.data(),
          input.shape.size());
      const char* in_names[] = {input_.c_str()};
      const char* out_names[] = {output_.c_str()};
      auto out = session_.Run(Ort::RunOptions{nullptr}, in_names, &in, 1, out_names, 1);
      const auto info = out[0].GetTensorTypeAndShapeInfo();
      Tensor t;
      t.shape = info.GetShape();
      const float* data = out[0].GetTensorData<float>();
      t.values.assign(data, data + info.GetElementCount());
      return t;
    } catch (const Ort::Exception& e) {
      return make_error(std::string("the model failed: ") + e.what());
    }
  }

 private:
  Ort::Session session_;
  std::string input_;
  std::string output_;
};

}  // namespace

Result<std::unique_ptr<OnnxModel>> OnnxModel::load(const std::string& path, int threads) {
  try {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(threads);
    options.SetInterOpNumThreads(1);
    options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // Threads sleep between frames instead of spinning.
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    Ort::Session session(environment(), path.c_str(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    std::string input = session.GetInputNameAllocated(0, allocator).get();
    std::string output = session.GetOutputNameAllocated(0, allocator).get();
    return std::unique_ptr<OnnxModel>(
        std::make_unique<OrtModel>(std::move(session), std::move(input), std::move(output)));
  } catch (const Ort::Exception& e) {
    return make_error("the model " + path + " cannot be loaded: " + e.what());
  }
}

}  // namespace bm::recognition
