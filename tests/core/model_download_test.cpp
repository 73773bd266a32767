// The runner's cache folder and first-use download, against a loopback
// stand-in for the model hub serving the real model files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <thread>

#include "../support/embedding_model.h"
#include "../support/stand_in_hub.h"
#include "indexing/sentence_embedder.h"

namespace morvex {
namespace {

using embedding_test::provisioned_model_dir;
using embedding_test::read_file;
using embedding_test::read_fixture;
using embedding_test::StandInHub;
using embedding_test::TempDir;
using Behaviour = StandInHub::Behaviour;

const std::string kTokenizerPath = "/sentence-transformers/all-MiniLM-L6-v2/resolve/main/tokenizer.json";
const std::string kModelPath = "/sentence-transformers/all-MiniLM-L6-v2/resolve/main/onnx/model.onnx";

std::shared_ptr<const std::string> real_file(const char* name) {
  static std::map<std::string, std::shared_ptr<const std::string>> files;
  auto& file = files[name];
  if (!file) file = std::make_shared<const std::string>(read_file(provisioned_model_dir() / name));
  if (file->empty()) throw std::runtime_error("the provisioned model is missing (run scripts/setup.sh)");
  return file;
}

std::shared_ptr<const std::string> text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

class ModelDownload : public ::testing::Test {
 protected:
  void serve_real_files() {
    hub_.set(kTokenizerPath, Behaviour::serve, real_file("tokenizer.json"));
    hub_.set(kModelPath, Behaviour::serve, real_file("model.onnx"));
  }

  SentenceEmbedderOptions options() const {
    SentenceEmbedderOptions o;
    o.cache_dir = cache_.path();
    o.hub_url = hub_.base_url();
    o.connect_timeout = std::chrono::seconds(5);
    o.stall_timeout = std::chrono::seconds(2);
    return o;
  }

  std::filesystem::path model_dir() const { return cache_.path() / "all-MiniLM-L6-v2"; }

  // The names in the model folder: never a partial or temporary file.
  std::vector<std::string> cached_names() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(model_dir(), ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static void expect_reference_vector(SentenceEmbedder& embedder) {
    const auto fixture = read_fixture("vectors.json");
    const auto& reference = fixture.at("vectors").at(0);
    auto got = embedder.embed({reference.at("text").get<std::string>()});
    ASSERT_TRUE(got.ok()) << got.error();
    auto want = reference.at("vector").get<std::vector<float>>();
    ASSERT_EQ(got->at(0).size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got->at(0)[i], want[i], 1e-5) << i;
  }

  TempDir cache_;
  StandInHub hub_;
};

TEST_F(ModelDownload, FetchesMissingFilesOnceAndThenUsesTheCache) {
  serve_real_files();
  auto first = create_sentence_embedder(options());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(cached_names(), (std::vector<std::string>{"model.onnx", "tokenizer.json"}));
  EXPECT_EQ(read_file(model_dir() / "model.onnx"), *real_file("model.onnx"));
  expect_reference_vector(**first);

  auto second = create_sentence_embedder(options());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(hub_.requests(kTokenizerPath), 1);
  EXPECT_EQ(hub_.requests(kModelPath), 1);
}

TEST_F(ModelDownload, MissingFilesWithoutAReachableHubFail) {
  auto o = options();
  o.hub_url.clear();
  auto no_hub = create_sentence_embedder(o);
  ASSERT_FALSE(no_hub.ok());
  EXPECT_NE(no_hub.error().find("is missing"), std::string::npos) << no_hub.error();

  // A port that nothing listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  o.hub_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto refused = create_sentence_embedder(o);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("could not download " + o.hub_url + kTokenizerPath), std::string::npos)
      << refused.error();
  EXPECT_TRUE(cached_names().empty());
}

TEST_F(ModelDownload, HubAnswering404Fails) {
  hub_.set(kTokenizerPath, Behaviour::not_found);
  auto e = create_sentence_embedder(options());
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().find("HTTP 404"), std::string::npos) << e.error();
  EXPECT_TRUE(cached_names().empty());
  EXPECT_EQ(hub_.requests(kModelPath), 0);
}

TEST_F(ModelDownload, DownloadCutHalfwayIsNeverUsedAndALaterCallTriesAgain) {
  hub_.set(kTokenizerPath, Behaviour::serve, real_file("tokenizer.json"));
  hub_.set(kModelPath, Behaviour::cut_halfway, real_file("model.onnx"));
  auto cut = create_sentence_embedder(options());
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().find("could not download"), std::string::npos) << cut.error();
  EXPECT_EQ(cached_names(), (std::vector<std::string>{"tokenizer.json"}));

  hub_.set(kModelPath, Behaviour::serve, real_file("model.onnx"));
  auto later = create_sentence_embedder(options());
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(hub_.requests(kModelPath), 2);
  EXPECT_EQ(hub_.requests(kTokenizerPath), 1);
  expect_reference_vector(**later);
}

TEST_F(ModelDownload, HangingHubIsAbandonedAfterTheStallLimit) {
  hub_.set(kTokenizerPath, Behaviour::hang);
  const auto start = std::chrono::steady_clock::now();
  auto e = create_sentence_embedder(options());
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().find("could not download"), std::string::npos) << e.error();
  EXPECT_GE(waited, std::chrono::seconds(1));
  EXPECT_LT(waited, std::chrono::seconds(30));
  EXPECT_TRUE(cached_names().empty());
}

TEST_F(ModelDownload, CorruptFilesInTheCacheFailAndAreLeftAlone) {
  std::filesystem::create_directories(model_dir());
  {
    std::ofstream(model_dir() / "tokenizer.json") << *real_file("tokenizer.json");
    std::ofstream(model_dir() / "model.onnx") << "this is not an ONNX file";
  }
  auto o = options();
  o.hub_url.clear();
  auto bad_model = create_sentence_embedder(o);
  ASSERT_FALSE(bad_model.ok());
  EXPECT_NE(bad_model.error().find("could not load the model " + (model_dir() / "model.onnx").string()),
            std::string::npos)
      << bad_model.error();

  std::ofstream(model_dir() / "tokenizer.json") << "{\"truncated\": ";
  auto bad_tokenizer = create_sentence_embedder(o);
  ASSERT_FALSE(bad_tokenizer.ok());
  EXPECT_NE(bad_tokenizer.error().find("could not read the tokenizer"), std::string::npos) << bad_tokenizer.error();
  EXPECT_EQ(cached_names(), (std::vector<std::string>{"model.onnx", "tokenizer.json"}));
}

TEST_F(ModelDownload, CorruptDownloadsAreRemovedSoTheNextCallFetchesAgain) {
  hub_.set(kTokenizerPath, Behaviour::serve, text("<html>rate limited</html>"));
  hub_.set(kModelPath, Behaviour::serve, real_file("model.onnx"));
  auto bad_tokenizer = create_sentence_embedder(options());
  ASSERT_FALSE(bad_tokenizer.ok());
  EXPECT_NE(bad_tokenizer.error().find("could not read the tokenizer"), std::string::npos) << bad_tokenizer.error();
  EXPECT_EQ(cached_names(), (std::vector<std::string>{"model.onnx"}));

  hub_.set(kTokenizerPath, Behaviour::serve, real_file("tokenizer.json"));
  std::filesystem::remove(model_dir() / "model.onnx");
  hub_.set(kModelPath, Behaviour::serve, text(real_file("model.onnx")->substr(0, 4096)));
  auto bad_model = create_sentence_embedder(options());
  ASSERT_FALSE(bad_model.ok());
  EXPECT_NE(bad_model.error().find("could not load the model"), std::string::npos) << bad_model.error();
  EXPECT_EQ(cached_names(), (std::vector<std::string>{"tokenizer.json"}));

  hub_.set(kModelPath, Behaviour::serve, real_file("model.onnx"));
  auto good = create_sentence_embedder(options());
  ASSERT_TRUE(good.ok()) << good.error();
  expect_reference_vector(**good);
}

TEST_F(ModelDownload, TwoThreadsCreatingAtOnceBothGetAWorkingModel) {
  serve_real_files();
  std::optional<Result<std::unique_ptr<SentenceEmbedder>>> results[2];
  std::barrier start(2);
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      start.arrive_and_wait();
      results[i].emplace(create_sentence_embedder(options()));
    });
  }
  for (auto& t : threads) t.join();
  for (auto& r : results) {
    ASSERT_TRUE(r.has_value() && r->ok()) << (r && !r->ok() ? r->error() : "");
    expect_reference_vector(***r);
  }
  EXPECT_EQ(cached_names(), (std::vector<std::string>{"model.onnx", "tokenizer.json"}));
  EXPECT_EQ(read_file(model_dir() / "model.onnx"), *real_file("model.onnx"));
}

// Saves an environment key and puts it back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* key, const char* value) : key_(key) {
    if (const char* old = std::getenv(key)) old_ = old;
    if (value) {
      ::setenv(key, value, 1);
    } else {
      ::unsetenv(key);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(key_, old_->c_str(), 1);
    } else {
      ::unsetenv(key_);
    }
  }

 private:
  const char* key_;
  std::optional<std::string> old_;
};

TEST(ModelCacheFolder, DefaultIsUnderTheDataDirectoryWhateverTheWorkingDirectory) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().c_str());
  ScopedEnv cache_env(kModelCacheEnv, nullptr);
  const auto cwd = std::filesystem::current_path();
  const auto expected = home.path() / ".morvex" / "models";
  EXPECT_EQ(default_model_cache_dir(), expected);
  std::filesystem::current_path("/");
  EXPECT_EQ(default_model_cache_dir(), expected);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(default_sentence_embedder_options().cache_dir, expected);
}

TEST(ModelCacheFolder, EnvironmentKeysOverrideTheDefaults) {
  {
    ScopedEnv cache_env(kModelCacheEnv, "/srv/models");
    ScopedEnv hub_env(kModelHubEnv, "http://127.0.0.1:9/mirror");
    auto o = default_sentence_embedder_options();
    EXPECT_EQ(o.cache_dir, "/srv/models");
    EXPECT_EQ(o.hub_url, "http://127.0.0.1:9/mirror");
    EXPECT_EQ(o.max_tokens, 512u);
  }
  {
    ScopedEnv cache_env(kModelCacheEnv, "relative/models");
    ScopedEnv hub_env(kModelHubEnv, nullptr);
    auto o = default_sentence_embedder_options();
    EXPECT_EQ(o.cache_dir, std::filesystem::current_path() / "relative/models");
    EXPECT_EQ(o.hub_url, "https://huggingface.co");
  }
}

}  // namespace
}  // namespace morvex
