// embed_text on the real model, in this process and in an MCP server
// started from another folder: both must use the model, so that stored
// chunks and queries are vectors of the same kind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <optional>

#include "../support/embedding_model.h"
#include "test_support.h"
#include "db/db.h"
#include "db/files.h"
#include "indexing/semantic_store.h"
#include "indexing/embedding.h"
#include "indexing/sentence_embedder.h"

extern char** environ;

namespace morvex {
namespace {

using embedding_test::provisioned_model_dir;
using embedding_test::read_file;
using embedding_test::read_fixture;
using embedding_test::TempDir;

TEST(EmbedTextOnTheModel, GivesTheNormalisedModelVector) {
  const auto fixture = read_fixture("vectors.json");
  for (const auto& reference : fixture.at("vectors")) {
    const auto text = reference.at("text").get<std::string>();
    SCOPED_TRACE(text.substr(0, 40));
    auto want = reference.at("vector").get<std::vector<float>>();
    normalize_embedding(want);
    const auto got = embed_text("  " + text + "\n");
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5) << i;
  }
}

// The indexer's texts go to the model in runs of several, sorted by length
// and padded to the longest of each run: every vector must still be the
// one the text gives alone.
TEST(EmbedTextOnTheModel, TextsEmbeddedTogetherGiveTheirOwnVectors) {
  std::vector<std::string> texts;
  const auto fixture = read_fixture("vectors.json");
  for (const auto& reference : fixture.at("vectors")) texts.push_back(reference.at("text"));
  const char* words[] = {"river", "ledger", "quietly", "invoice", "mountain", "schedule", "blue", "engine"};
  for (size_t n : {1, 3, 7, 12, 13, 20, 41, 90, 150, 260, 700}) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t += std::string(words[(i * 5 + n) % 8]) + (i % 9 == 8 ? ". " : " ");
    texts.push_back(t);
  }
  texts.push_back(" \n ");  // blank: zeros, in place
  const Embeddings together = embed_texts_with_kind(texts);
  ASSERT_EQ(together.kind, EmbeddingKind::kModel);
  ASSERT_EQ(together.values.size(), texts.size());
  for (size_t t = 0; t < texts.size(); ++t) {
    SCOPED_TRACE(texts[t].substr(0, 40));
    const auto alone = embed_text(texts[t]);
    ASSERT_EQ(together.values[t].size(), alone.size());
    float worst = 0;
    for (size_t i = 0; i < alone.size(); ++i) worst = std::max(worst, std::fabs(together.values[t][i] - alone[i]));
    EXPECT_LE(worst, 1e-5f);
  }
}

class McpModeModel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The vault database in the data directory of a home of our own, its
    // chunks embedded here (on the model, through the test's cache key).
    std::filesystem::create_directories(home_.path() / ".morvex");
    auto db = open_db(home_.path() / ".morvex" / "meta.db");
    ASSERT_TRUE(db.ok()) << db.error();
    const std::pair<std::string, std::string> files[] = {
        {"pasta", "Boil the spaghetti in salted water for nine minutes, then drain it."},
        {"flu", "Influenza usually causes fever, cough, sore throat and muscle aches."},
        {"tax", "The annual tax return is due at the end of April for most households."},
    };
    for (const auto& [id, text] : files) {
      FileRecord r;
      r.id = id;
      r.path = "/vault/" + id + ".md";
      r.name = id + ".md";
      r.status = "processing";
      ASSERT_TRUE(upsert_file(**db, r).ok());
      ASSERT_TRUE(embed_and_store_chunks(**db, id, {text}, {std::nullopt}).ok());
    }
  }

  std::vector<std::string> env() const {
    std::vector<std::string> e{"HOME=" + home_.path().string(), "PATH=/usr/bin:/bin",
                               // fails at once should anything try to download
                               std::string(kModelHubEnv) + "=http://127.0.0.1:9"};
    return e;
  }

  testing_support::McpRun search(const std::string& query,
                                 const std::filesystem::path& executable = MORVEX_EXECUTABLE) {
    const std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search_vault","arguments":{"query":)" +
        nlohmann::json(query).dump() + "}}}\n";
    return testing_support::run_mcp("/", env(), input, scratch_.path(), executable);
  }

  // The search's result (the reply with id 2), or null.
  static nlohmann::json search_result(const std::string& out) {
    std::istringstream lines(out);
    std::string line;
    nlohmann::json result;
    while (std::getline(lines, line)) {
      auto reply = nlohmann::json::parse(line, nullptr, false);
      if (reply.is_object() && reply.value("id", 0) == 2) result = reply["result"];
    }
    return result;
  }

  static nlohmann::json hits_of(const std::string& out) {
    const nlohmann::json result = search_result(out);
    if (!result.is_object()) return nullptr;
    return nlohmann::json::parse(result["content"][0]["text"].get<std::string>());
  }

  TempDir home_;
  TempDir scratch_;
};

TEST_F(McpModeModel, ServerStartedElsewhereFindsTheModelInTheDataDirectory) {
  // The default cache folder of that home, holding the set-up's files.
  const auto models = home_.path() / ".morvex" / "models";
  std::filesystem::create_directories(models);
  std::filesystem::create_directory_symlink(provisioned_model_dir(), models / "all-MiniLM-L6-v2");

  auto run = search("how long should I cook noodles");
  EXPECT_EQ(run.err.find("[embedder] "), std::string::npos) << run.err;
  auto hits = hits_of(run.out);
  ASSERT_TRUE(hits.is_array() && hits.size() == 3) << run.out;
  EXPECT_EQ(hits[0]["file_id"], "pasta");
  // Query and chunk are vectors of the same model: a clear match.
  EXPECT_GT(hits[0]["score"].get<double>(), 0.3);  // 0.435 on the model, near 0 against a hash vector
  EXPECT_LT(hits[1]["score"].get<double>(), hits[0]["score"].get<double>() - 0.2);
}

// The vault's vectors are the model's: a hash query would find nothing
// that means anything, so the search says why it cannot be done.
TEST_F(McpModeModel, WithoutTheModelTheServerSaysSo) {
  auto run = search("how long should I cook noodles");
  EXPECT_NE(run.err.find("[embedder] "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("127.0.0.1:9"), std::string::npos) << run.err;
  const nlohmann::json result = search_result(run.out);
  ASSERT_TRUE(result.is_object()) << run.out;
  EXPECT_TRUE(result.value("isError", false)) << run.out;
  const std::string text = result["content"][0]["text"];
  EXPECT_NE(text.find("semantic search needs the embedding model, which could not be loaded: "), std::string::npos)
      << text;
  EXPECT_NE(text.find("127.0.0.1:9"), std::string::npos) << text;
}

// HTTP is a module beside the executable: without it the download cannot
// even start, and the search says so instead of the server failing.
TEST_F(McpModeModel, WithoutTheHttpModuleTheServerSaysWhy) {
  std::filesystem::create_directories(scratch_.path() / "bin");
  const auto alone = scratch_.path() / "bin/morvex-desktop";
  std::filesystem::copy_file(MORVEX_EXECUTABLE, alone);
  auto run = search("how long should I cook noodles", alone);
  const std::string module = (scratch_.path() / "bin/morvex-desktop-http.so").string();
  EXPECT_NE(run.err.find("cannot load " + module), std::string::npos) << run.err;
  const auto first_reply = run.out.substr(0, run.out.find('\n'));
  EXPECT_NE(first_reply.find(R"("id":1,"result":{"capabilities")"), std::string::npos) << run.out;
  const nlohmann::json result = search_result(run.out);
  ASSERT_TRUE(result.is_object()) << run.out;
  EXPECT_TRUE(result.value("isError", false)) << run.out;
  const std::string text = result["content"][0]["text"];
  EXPECT_NE(text.find("could not be loaded: "), std::string::npos) << text;
  EXPECT_NE(text.find("cannot load " + module), std::string::npos) << text;
}

}  // namespace
}  // namespace morvex
