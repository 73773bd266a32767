// The desktop's indexer writing a vault database while a real
// `morvex-desktop --mcp` process reads the same file: both keep working.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/data_dir.h"
#include "indexing/indexer.h"
#include "test_support.h"

namespace morvex {
namespace {

using testing_support::TempDir;

// A child process with its standard input and output on pipes.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> a = args, e = env;
    std::vector<char*> argv, envp;
    for (auto& s : a) argv.push_back(s.data());
    for (auto& s : e) envp.push_back(s.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Child() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      int status;
      for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (from_ >= 0) close(from_);
  }
  bool running() const { return pid_ > 0; }

  // Sends one line and gives the next line of the answer, or nothing when
  // none came within the time.
  std::optional<std::string> ask(const std::string& line, std::chrono::seconds wait) {
    std::string out = line + "\n";
    if (write(to_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string answer = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return answer;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[65536];
      ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

std::string tool_call(int id, const std::string& name, const nlohmann::json& arguments) {
  return nlohmann::json{{"jsonrpc", "2.0"},
                        {"id", id},
                        {"method", "tools/call"},
                        {"params", {{"name", name}, {"arguments", arguments}}}}
      .dump();
}

TEST(DatabaseProcesses, IndexerWritingAndMcpServerReadingBothKeepWorking) {
  // Neither process has the model: both work with the hash vectors.
  set_sentence_embedder_factory_for_testing(
      []() -> Result<std::unique_ptr<SentenceEmbedder>> { return make_error("no model here"); }, std::chrono::hours(1));
  struct Restore {
    ~Restore() { testing_support::use_hash_embedder(); }
  } restore;
  TempDir tmp;
  const auto home = tmp / "home";
  testing_support::EnvOverride home_env("HOME", home.string());
  {
    auto meta = open_db(data_dir() / "meta.db");
    ASSERT_TRUE(meta) << meta.error();
    ASSERT_TRUE(set_setting(**meta, "active_user_id", "writer@x"));
  }
  auto db = open_user_db("writer@x");
  ASSERT_TRUE(db) << db.error();
  const auto vault = tmp / "vault";
  std::filesystem::create_directories(vault);
  constexpr int kFiles = 60;
  std::vector<std::filesystem::path> paths;
  for (int f = 0; f < kFiles; ++f) {
    std::string text;
    for (int p = 0; p < 6; ++p)
      text += "Paragraph " + std::to_string(p) + " of note " + std::to_string(f) + " about shared reading.\n\n";
    paths.push_back(vault / ("note" + std::to_string(f) + ".md"));
    testing_support::write_file(paths.back(), text);
  }

  // The model hub points at a closed local port: the server falls back to
  // the hash vectors at once instead of reaching out.
  Child server({MORVEX_EXECUTABLE, "--mcp"},
               {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "MORVEX_MODEL_HUB=http://127.0.0.1:9/"});
  ASSERT_TRUE(server.running());
  ASSERT_TRUE(server.ask(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})", std::chrono::seconds(60)));

  IndexerPtr indexer = new_indexer(*db);
  std::atomic<bool> writing{true};
  std::atomic<int> stored{0};
  std::atomic<int> answered{0};
  std::vector<std::string> write_errors;
  std::thread writer([&] {
    for (size_t i = 0; i < paths.size(); ++i) {
      if (auto st = index_file(*indexer, paths[i]); st)
        ++stored;
      else
        write_errors.push_back(st.error());
      // Reads and writes interleave: the next file waits for an answer.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (answered <= static_cast<int>(i) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writing = false;
  });

  int id = 1;
  std::vector<std::string> read_errors;
  while (writing || answered < 4) {
    const bool search = id % 2 == 1;
    auto line = server.ask(search ? tool_call(id, "search_vault", {{"query", "shared reading"}})
                                  : tool_call(id, "list_files", nlohmann::json::object()),
                           std::chrono::seconds(60));
    ++id;
    if (!line) {
      read_errors.push_back("no answer");
      break;
    }
    auto reply = nlohmann::json::parse(*line, nullptr, false);
    if (reply.is_discarded() || reply["result"].value("isError", false)) read_errors.push_back(*line);
    ++answered;
  }
  writer.join();
  EXPECT_TRUE(write_errors.empty()) << write_errors.front();
  EXPECT_TRUE(read_errors.empty()) << read_errors.front();
  EXPECT_EQ(stored, kFiles);

  // The reader sees every file the writer committed.
  auto line = server.ask(tool_call(id, "list_files", nlohmann::json::object()), std::chrono::seconds(60));
  ASSERT_TRUE(line);
  auto files = nlohmann::json::parse(nlohmann::json::parse(*line)["result"]["content"][0]["text"].get<std::string>());
  int indexed = 0;
  for (const auto& f : files) indexed += f["status"] == "indexed";
  EXPECT_EQ(indexed, kFiles);
}

}  // namespace
}  // namespace morvex
