// Starts the loopback stand-in of the maker's web API (tools/fake_api) for
// one test and talks to its control paths.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/http_client.h"

extern char** environ;

namespace morvex::testing {

class FakeApi {
 public:
  FakeApi() {
    dir_ = std::filesystem::temp_directory_path() /
           ("morvex-fake-api-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    std::string script = std::string(MORVEX_SOURCE_DIR) + "/tools/fake_api/server.py";
    std::string port_file = (dir_ / "port").string();
    const char* argv[] = {"python3", script.c_str(), "--port", "0", "--port-file",
                          port_file.c_str(), "--exit-with-parent", nullptr};
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      throw std::runtime_error("could not start the fake API");
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!std::filesystem::exists(port_file)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("fake API did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(port_file);
    in >> port_;
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  ~FakeApi() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  FakeApi(const FakeApi&) = delete;
  FakeApi& operator=(const FakeApi&) = delete;

  const std::string& base() const { return base_; }
  int port() const { return port_; }

  // Queues one scripted reply: {"method","path","status","body"|"json",
  // "mode":"reply"|"drop"|"cut_body","delay_ms","times"}.
  void script(const nlohmann::json& reply) { control("POST", "/__fake/script", reply); }
  void config(const nlohmann::json& values) { control("POST", "/__fake/config", values); }
  void add_documents(const nlohmann::json& documents) {
    control("POST", "/__fake/documents", {{"documents", documents}});
  }
  void reset() { control("POST", "/__fake/reset", nlohmann::json::object()); }

  // Every request the API paths received, oldest first.
  nlohmann::json requests() { return nlohmann::json::parse(control("GET", "/__fake/requests", nullptr)); }

  // Requests to one path.
  nlohmann::json requests_to(const std::string& path) {
    nlohmann::json out = nlohmann::json::array();
    for (auto& r : requests()) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }

  // A plain GET of a path, without following redirects, for the sign-in page.
  HttpResponse get(const std::string& path) { return call("GET", path, std::nullopt, false); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }

  std::string control(const std::string& method, const std::string& path, const nlohmann::json& body) {
    std::optional<std::string> text;
    if (!body.is_null()) text = body.dump();
    auto reply = call(method, path, text);
    if (reply.status != 200) throw std::runtime_error("fake API control failed: " + reply.body);
    return reply.body;
  }

  HttpResponse call(const std::string& method, const std::string& path, std::optional<std::string> body,
                    bool follow = true) {
    HttpRequest request;
    request.method = method;
    request.url = base_ + path;
    request.body = std::move(body);
    request.follow_redirects = follow;
    if (request.body) request.headers.emplace_back("Content-Type", "application/json");
    auto reply = new_platform_http_client()->send(request);
    if (!reply.ok()) throw std::runtime_error("fake API unreachable: " + reply.error());
    return std::move(reply).value();
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string base_;
};

}  // namespace morvex::testing
