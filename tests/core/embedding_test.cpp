#include "indexing/embedding.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "indexing/sentence_embedder.h"
#include "test_support.h"

namespace morvex {
namespace {

float length(const std::vector<float>& v) {
  float s = 0;
  for (float x : v) s += x * x;
  return std::sqrt(s);
}

TEST(HashEmbedding, DeterministicUnitLengthAndBlindToCaseAndSpacing) {
  auto a = hash_embedding("Hello  World\n\tAGAIN");
  auto b = hash_embedding("hello world again");
  ASSERT_EQ(a.size(), kEmbeddingDim);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, hash_embedding("hello world again"));
  EXPECT_NEAR(length(a), 1.0f, 1e-6f);
  EXPECT_NE(a, hash_embedding("hello world gain"));
  // Full lowercase mapping beyond ASCII, final sigma included.
  EXPECT_EQ(hash_embedding("ÄÖÜ ΣΑΣ"), hash_embedding("äöü σας"));
  EXPECT_NE(hash_embedding("ÄÖÜ ΣΑΣ"), hash_embedding("äöü σασ"));
}

TEST(HashEmbedding, OneCharacterTouchesSlotsZeroAndThirteen) {
  auto v = hash_embedding("a");
  float angle = 97.0f;
  float s = std::sin(angle) * 0.01f, c = std::cos(angle) * 0.01f;
  float norm = std::sqrt(s * s + c * c);
  for (size_t i = 0; i < kEmbeddingDim; ++i) {
    if (i == 0) EXPECT_FLOAT_EQ(v[i], s / norm);
    else if (i == 13) EXPECT_FLOAT_EQ(v[i], c / norm);
    else EXPECT_EQ(v[i], 0.0f) << i;
  }
}

TEST(HashEmbedding, CharacterPositionsWrapAround) {
  // Texts that differ only in character 384 differ only where it lands:
  // slot 384 % 384 = 0 and slot (7 * 384 + 13) % 384 = 13. Compare the
  // unnormalised sums by undoing each vector's own scale.
  std::string base(384, 'x');
  auto a = hash_embedding(base + "y");
  auto b = hash_embedding(base + "z");
  float scale = a[1] / b[1];
  for (size_t i = 0; i < kEmbeddingDim; ++i) {
    if (i == 0 || i == 13) EXPECT_NE(a[i], b[i] * scale) << i;
    else EXPECT_NEAR(a[i], b[i] * scale, 1e-6f) << i;
  }
}

TEST(NormalizeEmbedding, ZeroStaysZero) {
  std::vector<float> zero(kEmbeddingDim, 0.0f);
  normalize_embedding(zero);
  EXPECT_EQ(zero, std::vector<float>(kEmbeddingDim, 0.0f));
  std::vector<float> v{3.0f, 4.0f};
  normalize_embedding(v);
  EXPECT_EQ(v, (std::vector<float>{0.6f, 0.8f}));
}

// A model that answers whatever the test sets.
class FakeEmbedder : public SentenceEmbedder {
 public:
  explicit FakeEmbedder(std::function<Result<std::vector<std::vector<float>>>()> answer) : answer_(std::move(answer)) {}
  Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) override {
    last_texts = texts;
    return answer_();
  }
  std::vector<std::string> last_texts;

 private:
  std::function<Result<std::vector<std::vector<float>>>()> answer_;
};

class EmbedTextTest : public ::testing::Test {
 protected:
  void TearDown() override { set_sentence_embedder_factory_for_testing(nullptr); }
  // Installs a factory that makes FakeEmbedders answering `answer`.
  void use_model(std::function<Result<std::vector<std::vector<float>>>()> answer) {
    set_sentence_embedder_factory_for_testing([this, answer]() -> Result<std::unique_ptr<SentenceEmbedder>> {
      ++creations_;
      auto model = std::make_unique<FakeEmbedder>(answer);
      last_model_ = model.get();
      return std::unique_ptr<SentenceEmbedder>(std::move(model));
    });
  }
  std::atomic<int> creations_{0};
  FakeEmbedder* last_model_ = nullptr;
};

TEST_F(EmbedTextTest, BlankTextGivesZerosWithoutTheModel) {
  set_sentence_embedder_factory_for_testing([this]() -> Result<std::unique_ptr<SentenceEmbedder>> {
    ++creations_;
    return make_error("never");
  });
  EXPECT_EQ(embed_text(" \n\t\u3000"), std::vector<float>(kEmbeddingDim, 0.0f));
  EXPECT_EQ(embed_text(""), std::vector<float>(kEmbeddingDim, 0.0f));
  EXPECT_EQ(creations_, 0);
}

// A failed creation can cost a whole download time limit: it is retried
// only after a gap, the fallback answers in between, and it is logged once.
TEST_F(EmbedTextTest, FailedCreationIsRetriedAfterAGapAndLoggedOnce) {
  std::atomic<bool> works{false};
  set_sentence_embedder_factory_for_testing(
      [this, &works]() -> Result<std::unique_ptr<SentenceEmbedder>> {
        ++creations_;
        if (!works) return make_error("no model files");
        return std::unique_ptr<SentenceEmbedder>(std::make_unique<FakeEmbedder>(
            [] { return std::vector<std::vector<float>>{std::vector<float>(kEmbeddingDim, 1.0f)}; }));
      },
      std::chrono::milliseconds(300));
  ::testing::internal::CaptureStderr();
  auto a = embed_text("  Some Text ");
  auto b = embed_text("some text");
  for (int i = 0; i < 20; ++i) embed_text("more text");
  EXPECT_EQ(a, hash_embedding("Some Text"));
  EXPECT_EQ(b, hash_embedding("some text"));
  int within_gap = creations_;
  // Past the first gap: one more failed attempt, not logged again.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  embed_text("x");
  embed_text("x");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(within_gap, 1);
  EXPECT_EQ(creations_, 2);
  EXPECT_EQ(log, "[embedder] creating the embedding model failed, using the hash fallback: no model files\n");

  // The gap doubled; once the model can be made, it is used.
  works = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(650));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (embed_text("w") == hash_embedding("w") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(embed_text("w"), hash_embedding("w"));
  EXPECT_EQ(creations_, 3);
}

// While one caller waits on a slow creation, others get the fallback at
// once instead of waiting behind it.
TEST_F(EmbedTextTest, SlowCreationDoesNotHoldUpOtherCallers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  set_sentence_embedder_factory_for_testing([&]() -> Result<std::unique_ptr<SentenceEmbedder>> {
    ++creations_;
    entered = true;
    released.wait();
    return make_error("hub did not answer");
  });
  ::testing::internal::CaptureStderr();
  std::thread creator([] { embed_text("first"); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto query = std::async(std::launch::async, [] { return embed_text("query"); });
  bool answered = query.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  release.set_value();
  creator.join();
  EXPECT_TRUE(answered) << "the query waited for the model's creation";
  EXPECT_EQ(query.get(), hash_embedding("query"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(creations_, 1);
}

TEST_F(EmbedTextTest, ModelIsCreatedOnceAndItsVectorNormalised) {
  use_model([] { return std::vector<std::vector<float>>{std::vector<float>(kEmbeddingDim, 2.0f)}; });
  auto v = embed_text("  padded text \n");
  EXPECT_EQ(creations_, 1);
  ASSERT_EQ(v.size(), kEmbeddingDim);
  EXPECT_NEAR(length(v), 1.0f, 1e-5f);
  EXPECT_FLOAT_EQ(v[0], 1.0f / std::sqrt(384.0f));
  EXPECT_EQ(last_model_->last_texts, std::vector<std::string>{"padded text"});
  embed_text("again");
  EXPECT_EQ(creations_, 1);
}

TEST_F(EmbedTextTest, OtherLengthsAreCutOrPadded) {
  use_model([] { return std::vector<std::vector<float>>{{3.0f, 4.0f}}; });
  auto short_v = embed_text("x");
  std::vector<float> expected(kEmbeddingDim, 0.0f);
  expected[0] = 0.6f;
  expected[1] = 0.8f;
  EXPECT_EQ(short_v, expected);

  use_model([] {
    std::vector<float> v(500, 0.0f);
    v[0] = 1.0f;
    v[450] = 5.0f;  // beyond 384: dropped
    return std::vector<std::vector<float>>{v};
  });
  auto long_v = embed_text("x");
  std::vector<float> first(kEmbeddingDim, 0.0f);
  first[0] = 1.0f;
  EXPECT_EQ(long_v, first);
}

TEST_F(EmbedTextTest, ModelErrorsFallBackSilently) {
  use_model([]() -> Result<std::vector<std::vector<float>>> { return make_error("bad input"); });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(embed_text("Word"), hash_embedding("Word"));
  use_model([] { return std::vector<std::vector<float>>{}; });
  EXPECT_EQ(embed_text("Word"), hash_embedding("Word"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(EmbedTextTest, ModelThatThrowsIsNotUsedAgain) {
  std::atomic<int> calls{0};
  use_model([&calls]() -> Result<std::vector<std::vector<float>>> {
    if (++calls == 1) throw std::runtime_error("crash inside the runtime");
    return std::vector<std::vector<float>>{std::vector<float>(kEmbeddingDim, 1.0f)};
  });
  EXPECT_EQ(embed_text("w"), hash_embedding("w"));
  EXPECT_EQ(embed_text("w"), hash_embedding("w"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(creations_, 1);
}

}  // namespace
}  // namespace morvex
