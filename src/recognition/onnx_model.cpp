#include "recognition/onnx_model.hpp"

#include <onnxruntime_cxx_api.h>

namespace bm::recognition {

namespace {

// The environment, with one CPU memory pool for every session. The pool grows by what a run
// asks for, not to the next power of two, so that lines of many widths do not double it.
struct Environment {
  Ort::Env env{ORT_LOGGING_LEVEL_ERROR, "brindlemoss"};
  std::string error;  // why the shared pool could not be made; the sessions then keep their own
  Environment() {
    try {
      const Ort::MemoryInfo memory =
          Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
      const Ort::ArenaCfg pool(0, 1, -1, -1);  // no limit; kSameAsRequested; default chunks
      env.CreateAndRegisterAllocator(memory, pool);
    } catch (const Ort::Exception& e) {
      error = e.what();
    }
  }
};

Environment& environment() {
  static Environment env;
  return env;
}

class OrtModel : public OnnxModel {
 public:
  OrtModel(Ort::Session session, std::string input, std::string output)
      : session_(std::move(session)), input_(std::move(input)), output_(std::move(output)) {}

  using OnnxModel::run;

  Status run(const Tensor& input, const std::function<Status(const TensorView&)>& use) override {
    return run(input, use, false);
  }

  Status release_memory(const Tensor& probe) override {
    return run(
        probe, [](const TensorView&) -> Status { return {}; }, true);
  }

 private:
  // With `shrink`, the pool's chunks that no run uses are freed after this one.
  Status run(const Tensor& input, const std::function<Status(const TensorView&)>& use,
             bool shrink) {
    try {
      Ort::RunOptions run_options;
      if (shrink)
        run_options.AddConfigEntry("memory.enable_memory_arena_shrinkage", "cpu:0");
      const Ort::MemoryInfo memory =
          Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
      Ort::Value in = Ort::Value::CreateTensor<float>(
          memory, const_cast<float*>(input.values.data()), input.values.size(), input.shape.data(),
          input.shape.size());
      const char* in_names[] = {input_.c_str()};
      const char* out_names[] = {output_.c_str()};
      auto out = session_.Run(run_options, in_names, &in, 1, out_names, 1);
      const auto info = out[0].GetTensorTypeAndShapeInfo();
      return use(
          TensorView{info.GetShape(), {out[0].GetTensorData<float>(), info.GetElementCount()}});
    } catch (const Ort::Exception& e) {
      return make_error(std::string("the model failed: ") + e.what());
    }
  }

  Ort::Session session_;
  std::string input_;
  std::string output_;
};

}  // namespace

Result<Tensor> OnnxModel::run(const Tensor& input) {
  Tensor copy;
  Status s = run(input, [&](const TensorView& out) -> Status {
    copy.shape = out.shape;
    copy.values.assign(out.values.begin(), out.values.end());
    return {};
  });
  if (!s)
    return s;
  return copy;
}

Result<std::unique_ptr<OnnxModel>> OnnxModel::load(const std::string& path, int threads) {
  try {
    Environment& env = environment();
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(threads);
    options.SetInterOpNumThreads(1);
    options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // Threads sleep between frames instead of spinning.
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    // Input shapes change from run to run: a plan made for one shape would be kept for each.
    options.DisableMemPattern();
    if (env.error.empty())
      options.AddConfigEntry("session.use_env_allocators", "1");
    Ort::Session session(env.env, path.c_str(), options);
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
