#include "indexing/onnx_encoder.h"

// The C++ API would otherwise fetch the C API table during static
// initialisation and crash on a library older than the headers.
#define ORT_API_MANUAL_INIT
#include <onnxruntime_cxx_api.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <string>
#include <thread>

#include "util/diagnostics.h"

namespace morvex {
namespace {

void log_from_ort(void*, OrtLoggingLevel, const char*, const char*, const char*, const char* message) {
  log_line("[embedder] ", std::string("onnxruntime: ") + message);
}

// One environment per process, never destroyed: sessions may outlive any
// static that would own it.
Result<Ort::Env*> ort_env() {
  static std::mutex mutex;
  static Ort::Env* env = nullptr;
  std::lock_guard lock(mutex);
  if (env != nullptr) return env;
  const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  if (api == nullptr) {
    return make_error(std::string("the ONNX Runtime library is older than ") + std::to_string(ORT_API_VERSION) +
                      " (found " + OrtGetApiBase()->GetVersionString() + ")");
  }
  Ort::InitApi(api);
  try {
    // Errors come back as exceptions with their text; ONNX Runtime's own
    // log would otherwise go to standard output, which belongs to MCP.
    env = new Ort::Env(ORT_LOGGING_LEVEL_FATAL, "morvex", log_from_ort, nullptr);
  } catch (const Ort::Exception& e) {
    return make_error(std::string("could not start ONNX Runtime: ") + e.what());
  }
  return env;
}

enum class InputRole { ids, mask, token_types };

struct PoolThread {
  std::thread thread;
};

// ONNX Runtime's pool threads are made here so that they run only on
// otherwise idle cores (nice 19 where the idle policy is refused).
OrtCustomThreadHandle create_pool_thread(void*, OrtThreadWorkerFn work, void* param) {
  auto* t = new PoolThread;
  t->thread = std::thread([work, param] {
    lower_thread_to_idle_priority();
    work(param);
  });
  return reinterpret_cast<OrtCustomThreadHandle>(t);
}

void join_pool_thread(OrtCustomThreadHandle handle) {
  auto* t = reinterpret_cast<PoolThread*>(const_cast<OrtCustomHandleType*>(handle));
  t->thread.join();
  delete t;
}

}  // namespace

void lower_thread_to_idle_priority() {
  sched_param param{};
  if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) == 0) return;
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
}

struct OnnxEncoder::Session {
  Ort::Session session{nullptr};
  std::vector<std::string> input_names;
  std::vector<InputRole> roles;
  std::string output_name;
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
};

OnnxEncoder::OnnxEncoder(std::unique_ptr<Session> session) : session_(std::move(session)) {}
OnnxEncoder::~OnnxEncoder() = default;

Result<std::unique_ptr<OnnxEncoder>> OnnxEncoder::open(const std::filesystem::path& model, int intra_op_threads,
                                                      PoolPriority pool) {
  auto env = ort_env();
  if (!env) return std::move(env).take_error();
  try {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(intra_op_threads);
    options.SetInterOpNumThreads(1);
    options.SetExecutionMode(ORT_SEQUENTIAL);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    if (pool == PoolPriority::kIdle) {
      // Between the many short parallel steps of a run, waking sleeping
      // threads costs a fifth of the speed; spinning threads made a busy
      // machine several times slower. So the pool spins, but only while a
      // run is going on and only on cores nothing else wants.
      options.SetCustomCreateThreadFn(create_pool_thread);
      options.SetCustomJoinThreadFn(join_pool_thread);
      options.AddConfigEntry("session.intra_op.allow_spinning", "1");
      options.AddConfigEntry("session.force_spinning_stop", "1");
    } else {
      // Idle pool threads sleep instead of spinning: they share the machine
      // with the desktop, an MCP server and the user's own work.
      options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    }

    auto s = std::make_unique<Session>();
    s->session = Ort::Session(**env, model.c_str(), options);

    Ort::AllocatorWithDefaultOptions allocator;
    bool has_ids = false;
    for (size_t i = 0; i < s->session.GetInputCount(); ++i) {
      std::string name = s->session.GetInputNameAllocated(i, allocator).get();
      if (name == "input_ids") {
        s->roles.push_back(InputRole::ids);
        has_ids = true;
      } else if (name == "attention_mask") {
        s->roles.push_back(InputRole::mask);
      } else if (name == "token_type_ids") {
        s->roles.push_back(InputRole::token_types);
      } else {
        return make_error("the model has an unexpected input \"" + name + "\"");
      }
      s->input_names.push_back(std::move(name));
    }
    if (!has_ids) return make_error("the model has no input_ids input");

    size_t output = s->session.GetOutputCount();
    size_t chosen = 0;
    for (size_t i = 0; i < output; ++i) {
      if (std::string(s->session.GetOutputNameAllocated(i, allocator).get()) == "last_hidden_state") chosen = i;
    }
    if (output == 0) return make_error("the model has no output");
    s->output_name = s->session.GetOutputNameAllocated(chosen, allocator).get();
    Ort::TypeInfo type = s->session.GetOutputTypeInfo(chosen);  // owns what info points into
    auto info = type.GetTensorTypeAndShapeInfo();
    auto shape = info.GetShape();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || shape.size() != 3) {
      return make_error("the model's output " + s->output_name + " is not a batch x tokens x hidden float tensor");
    }

    return std::unique_ptr<OnnxEncoder>(new OnnxEncoder(std::move(s)));
  } catch (const Ort::Exception& e) {
    return make_error(e.what());
  }
}

Result<OnnxEncoder::Output> OnnxEncoder::run(const std::vector<int64_t>& ids, const std::vector<int64_t>& mask,
                                              size_t batch, size_t tokens) const {
  const size_t n = batch * tokens;
  if (n == 0 || ids.size() != n || mask.size() != n) return make_error("bad input shape");
  try {
    const std::array<int64_t, 2> shape{static_cast<int64_t>(batch), static_cast<int64_t>(tokens)};
    std::vector<int64_t> token_types;
    std::vector<Ort::Value> inputs;
    std::vector<const char*> names;
    for (size_t i = 0; i < session_->roles.size(); ++i) {
      const int64_t* data = nullptr;
      switch (session_->roles[i]) {
        case InputRole::ids:
          data = ids.data();
          break;
        case InputRole::mask:
          data = mask.data();
          break;
        case InputRole::token_types:
          token_types.assign(n, 0);
          data = token_types.data();
          break;
      }
      // ONNX Runtime only reads its inputs; the API takes non-const data.
      inputs.push_back(Ort::Value::CreateTensor<int64_t>(session_->memory, const_cast<int64_t*>(data), n,
                                                         shape.data(), shape.size()));
      names.push_back(session_->input_names[i].c_str());
    }
    const char* output_name = session_->output_name.c_str();
    auto outputs = session_->session.Run(Ort::RunOptions{nullptr}, names.data(), inputs.data(), inputs.size(),
                                         &output_name, 1);
    auto info = outputs.at(0).GetTensorTypeAndShapeInfo();
    auto out_shape = info.GetShape();
    if (out_shape.size() != 3 || out_shape[0] != shape[0] || out_shape[1] != shape[1] || out_shape[2] <= 0) {
      return make_error("the model returned an output of unexpected shape");
    }
    const float* data = outputs[0].GetTensorData<float>();
    return Output{std::vector<float>(data, data + info.GetElementCount()), static_cast<size_t>(out_shape[2])};
  } catch (const Ort::Exception& e) {
    return make_error(e.what());
  }
}

}  // namespace morvex
