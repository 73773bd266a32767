// A transformer encoder run by ONNX Runtime on its CPU execution provider:
// token ids in, the last hidden state out. ONNX Runtime's headers stay in
// the .cpp so that nothing else depends on them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "util/result.h"

namespace morvex {

class OnnxEncoder {
 public:
  // intra_op_threads 0 lets ONNX Runtime use one thread per physical core.
  static Result<std::unique_ptr<OnnxEncoder>> open(const std::filesystem::path& model, int intra_op_threads);
  ~OnnxEncoder();
  OnnxEncoder(const OnnxEncoder&) = delete;
  OnnxEncoder& operator=(const OnnxEncoder&) = delete;

  struct Output {
    std::vector<float> states;  // batch x tokens x hidden
    size_t hidden = 0;
  };

  // ids and mask are batch x tokens, row-major, padded rows masked with 0.
  // Safe to call from several threads at once.
  Result<Output> run(const std::vector<int64_t>& ids, const std::vector<int64_t>& mask, size_t batch,
                     size_t tokens) const;

 private:
  struct Session;
  explicit OnnxEncoder(std::unique_ptr<Session> session);

  std::unique_ptr<Session> session_;
};

}  // namespace morvex
