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

// Puts the calling thread at the idle scheduling policy (nice 19 where that
// is refused): it then runs only on cores no other work wants. There is no
// way back for an unprivileged thread.
void lower_thread_to_idle_priority();

class OnnxEncoder {
 public:
  // kIdle: the pool's threads run at idle priority and spin while a run is
  // in progress (callers that must not slow the machine run at idle
  // priority too). kNormal: sleeping pool threads of normal priority.
  enum class PoolPriority { kIdle, kNormal };
  // intra_op_threads 0 lets ONNX Runtime use one thread per physical core.
  static Result<std::unique_ptr<OnnxEncoder>> open(const std::filesystem::path& model, int intra_op_threads,
                                                   PoolPriority pool = PoolPriority::kIdle);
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
