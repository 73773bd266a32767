// One call of a command from a page, and the means to answer it once.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace morvex {

// Answers one call. The first answer counts; later ones are dropped.
// Any thread.
class Responder {
 public:
  virtual ~Responder() = default;
  // `json_text` is the serialised result the promise resolves with.
  virtual void resolve(std::string json_text) = 0;
  // The promise rejects with `message` as a plain JSON string.
  virtual void reject(std::string message) = 0;
};

struct Invocation {
  std::string name;
  nlohmann::json args;  // an object
  std::string window_label;
  std::shared_ptr<Responder> responder;
};

}  // namespace morvex
