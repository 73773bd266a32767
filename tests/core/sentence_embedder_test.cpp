#include "indexing/sentence_embedder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "../support/embedding_model.h"

namespace morvex {
namespace {

using embedding_test::provisioned_cache_dir;
using embedding_test::read_fixture;

SentenceEmbedderOptions provisioned_options() {
  SentenceEmbedderOptions options;
  options.cache_dir = provisioned_cache_dir();
  options.hub_url.clear();  // the set-up's files or nothing
  return options;
}

SentenceEmbedder& provisioned_embedder() {
  static std::unique_ptr<SentenceEmbedder> embedder = [] {
    auto e = create_sentence_embedder(provisioned_options());
    if (!e) throw std::runtime_error("the provisioned model does not load (run scripts/setup.sh): " + e.error());
    return std::move(e).value();
  }();
  return *embedder;
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return dot / std::sqrt(na * nb);
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  float worst = 0;
  for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
  EXPECT_LE(worst, 1e-5f);
}

TEST(SentenceEmbedder, VectorsEqualThePythonReference) {
  const auto fixture = read_fixture("vectors.json");
  std::vector<std::string> texts;
  std::vector<std::vector<float>> want;
  for (const auto& v : fixture.at("vectors")) {
    texts.push_back(v.at("text").get<std::string>());
    want.push_back(v.at("vector").get<std::vector<float>>());
  }
  ASSERT_GE(texts.size(), 5u);

  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i].substr(0, 40));
    auto got = provisioned_embedder().embed({texts[i]});
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got->size(), 1u);
    ASSERT_EQ(got->front().size(), 384u);
    expect_close(got->front(), want[i]);
  }

  // All at once: the short texts are padded to the longest (512 tokens)
  // and the mask keeps the padding out of their means.
  auto batch = provisioned_embedder().embed(texts);
  ASSERT_TRUE(batch.ok()) << batch.error();
  ASSERT_EQ(batch->size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE("in a batch: " + texts[i].substr(0, 40));
    expect_close((*batch)[i], want[i]);
  }
}

TEST(SentenceEmbedder, RelatedPassageOutranksUnrelatedOnes) {
  const std::pair<std::string, std::string> pairs[] = {
      {"How do I reset my password?",
       "To change your password, open Settings, choose Account and click Reset password."},
      {"What is the capital of France?", "Paris is the capital and largest city of France."},
      {"best way to cook pasta", "Boil the spaghetti in salted water for nine minutes, then drain it."},
      {"symptoms of the flu", "Influenza usually causes fever, cough, sore throat and muscle aches."},
      {"quarterly revenue growth", "Sales rose 12% in the third quarter compared with the same period last year."},
      {"how to plant tomatoes", "Tomato seedlings go into the garden after the last frost, in full sun."},
  };
  // Passages that answer none of the queries.
  const std::string decoys[] = {"The train leaves the station at half past seven in the evening.",
                                "Our office is closed on public holidays."};
  std::vector<std::string> queries, passages;
  for (const auto& [q, p] : pairs) {
    queries.push_back(q);
    passages.push_back(p);
  }
  passages.insert(passages.end(), std::begin(decoys), std::end(decoys));
  auto q = provisioned_embedder().embed(queries);
  auto p = provisioned_embedder().embed(passages);
  ASSERT_TRUE(q.ok() && p.ok());
  for (size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i]);
    const double related = cosine((*q)[i], (*p)[i]);
    for (size_t j = 0; j < passages.size(); ++j) {
      if (j == i) continue;
      EXPECT_GT(related, cosine((*q)[i], (*p)[j]) + 0.05) << passages[j];
    }
  }
}

TEST(SentenceEmbedder, EmptyListAndEmptyText) {
  auto none = provisioned_embedder().embed({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // An empty text is still [CLS] [SEP]: a vector, not an error.
  auto empty = provisioned_embedder().embed({""});
  ASSERT_TRUE(empty.ok());
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ(empty->front().size(), 384u);
}

}  // namespace
}  // namespace morvex
