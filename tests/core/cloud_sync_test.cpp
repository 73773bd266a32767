#include "cloud/sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "util/vault_files.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(CloudSyncBody, FilesRowsBecomeTheRequestInOrder) {
  FileRecord a;
  a.id = "id-a";
  a.path = "/v/a.md";
  a.name = "a.md";
  a.size_bytes = 12;
  a.status = "error";
  FileRecord b = a;
  b.id = "id-b";
  b.path = "/v/\"b\".md";
  b.size_bytes = 0;
  SyncRequest request{"dev-1", map_sync_files({a, b}), std::nullopt};
  EXPECT_EQ(write_sync_request(request),
            R"({"device_id":"dev-1","files":[{"local_id":"id-a","path":"/v/a.md","checksum":null,"size_bytes":12},)"
            R"({"local_id":"id-b","path":"/v/\"b\".md","checksum":null,"size_bytes":0}],"cursor":null})");
  EXPECT_EQ(write_sync_request(SyncRequest{"d", {}, std::nullopt}), R"({"device_id":"d","files":[],"cursor":null})");
}

TEST(CloudPullReply, ReadsDocumentsAndCursorWithFallbacks) {
  auto reply = read_pull_reply(
      R"({"documents":[{"id":"d1","title":"One"},{},{"id":5,"title":null},"x"],"cursor":"c9","extra":1})");
  ASSERT_TRUE(reply.ok()) << reply.error();
  ASSERT_EQ(reply->documents.size(), 4u);
  EXPECT_EQ(reply->documents[0].id, "d1");
  EXPECT_EQ(reply->documents[0].title, "One");
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(reply->documents[i].id, "doc");
    EXPECT_EQ(reply->documents[i].title, "Untitled");
  }
  EXPECT_EQ(reply->cursor, "c9");

  auto numeric_cursor = read_pull_reply(R"({"documents":"nope","cursor":7})");
  ASSERT_TRUE(numeric_cursor.ok());
  EXPECT_TRUE(numeric_cursor->documents.empty());
  EXPECT_FALSE(numeric_cursor->cursor);

  auto array = read_pull_reply("[1,2]");
  ASSERT_TRUE(array.ok());
  EXPECT_TRUE(array->documents.empty());

  auto deep = read_pull_reply(R"({"documents":[{"id":"d1","title":"One"}],"cursor":"c9","x":)" +
                              std::string(127, '[') + std::string(127, ']') + "}");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "recursion limit exceeded");

  auto bad = read_pull_reply("<html>");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("parse error"), std::string::npos) << bad.error();
}

TEST(CloudPullStubs, NamesNeverLeaveTheFolder) {
  struct Case {
    std::string title;
    std::string name;
  };
  const Case cases[] = {
      {"Untitled", "Untitled.md"},
      {"a/b:c", "a_b_c.md"},
      {"..\\..\\etc", ".._.._etc.md"},
      {"../../x", ".._.._x.md"},
      {"..", "...md"},
      {"", ".md"},
      {std::string("nul\0byte", 8), "nul_byte.md"},
      {"tab\there\nline\x7F", "tab_here_line_.md"},
      {"c1\xC2\x85" "x", "c1_x.md"},
      {"caf\xC3\xA9 <notes>?", "caf\xC3\xA9 <notes>?.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_stub_name(c.title), c.name);
}

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A name over the file system's limit could never be written, so every
// later pull failed on it. The stem is cut whole characters at a time so
// that the name and each of its numbered forms fit.
TEST(CloudPullStubs, LongTitlesAreCutToFitTheNameLimit) {
  const std::string cjk = "\xE6\xBC\xA2";             // 3 bytes
  const std::string emoji = "\xF0\x9F\x93\x9D";      // 4 bytes
  struct Case {
    std::string title;
    size_t limit;
    std::string name;
  };
  const Case cases[] = {
      {repeat(cjk, 100), 255, repeat(cjk, 82) + ".md"},  // 247 bytes of room: 82 whole characters
      {"a" + repeat(cjk, 100), 255, "a" + repeat(cjk, 82) + ".md"},
      {repeat(emoji, 80), 255, repeat(emoji, 61) + ".md"},
      {std::string(300, 'x'), 255, std::string(247, 'x') + ".md"},
      {std::string(247, 'x'), 255, std::string(247, 'x') + ".md"},
      {repeat("a/", 150), 255, repeat("a_", 123) + "a.md"},
      {repeat(cjk, 10), 20, repeat(cjk, 4) + ".md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.size());
    const std::string name = cloud_stub_name(c.title, c.limit);
    EXPECT_EQ(name, c.name);
    EXPECT_LE(numbered_vault_path("/v", name, kMaxVaultNameNumber).filename().string().size(), c.limit);
  }
}

TEST(CloudPullStubs, ContentKeepsTheTitle) {
  EXPECT_EQ(cloud_stub_content("a/b:c", "doc-7"),
            "# a/b:c\n\nCloud document id: doc-7\n\n_(Pulled metadata stub \xE2\x80\x94 full binary sync coming soon.)_\n");
}

class CloudStubFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("morvex-stubs-" + new_uuid_v4());
    vault = root / "vault";
    fs::create_directories(vault);
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root, vault;
};

TEST_F(CloudStubFolder, StubsAreWrittenBesideExistingFilesWithoutReplacingThem) {
  std::ofstream(vault / "notes.md") << "mine";
  std::vector<PulledDocument> docs = {
      {"d1", "notes"}, {"d2", "twice"}, {"d3", "twice"}, {"d4", "../escape"}, {"doc", "Untitled"}};
  StubsOutcome outcome = write_cloud_stubs(vault, docs);
  EXPECT_EQ(outcome.written, 5u);
  EXPECT_TRUE(outcome.failures.empty());
  EXPECT_EQ(read_file(vault / "notes.md"), "mine");
  EXPECT_NE(read_file(vault / "notes-1.md").find("Cloud document id: d1"), std::string::npos);
  EXPECT_TRUE(fs::exists(vault / "twice.md"));
  EXPECT_NE(read_file(vault / "twice-1.md").find("Cloud document id: d3"), std::string::npos);
  EXPECT_TRUE(fs::exists(vault / ".._escape.md"));
  EXPECT_FALSE(fs::exists(root / "escape.md"));
  EXPECT_TRUE(read_file(vault / "Untitled.md").starts_with("# Untitled\n"));
  size_t in_root = 0;
  for (auto& e : fs::directory_iterator(root)) in_root += e.path() != vault;
  EXPECT_EQ(in_root, 0u);
}

TEST_F(CloudStubFolder, StubsThatCannotBeWrittenAreReported) {
  fs::remove_all(vault);
  StubsOutcome vanished = write_cloud_stubs(vault, {{"d1", "a"}, {"d2", "b"}});
  EXPECT_EQ(vanished.written, 0u);
  ASSERT_EQ(vanished.failures.size(), 2u);
  EXPECT_EQ(vanished.failures[1].name, "b.md");
  EXPECT_EQ(vanished.failures[1].error, "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(vault));
}

TEST_F(CloudStubFolder, LongTitlesOfOneNameAllFit) {
  const std::string title = repeat("\xE6\xBC\xA2", 100);
  const std::string stem = repeat("\xE6\xBC\xA2", 82);
  StubsOutcome outcome = write_cloud_stubs(vault, {{"d1", title}, {"d2", title}, {"d3", title}});
  EXPECT_EQ(outcome.written, 3u);
  ASSERT_TRUE(outcome.failures.empty()) << outcome.failures[0].error;
  EXPECT_EQ(read_file(vault / (stem + ".md")), cloud_stub_content(title, "d1"));
  EXPECT_EQ(read_file(vault / (stem + "-1.md")), cloud_stub_content(title, "d2"));
  EXPECT_EQ(read_file(vault / (stem + "-2.md")), cloud_stub_content(title, "d3"));

  // Found again by the next pull.
  StubsOutcome again = write_cloud_stubs(vault, {{"d1", title}, {"d3", title}});
  EXPECT_EQ(again.written, 0u);
  EXPECT_EQ(again.already_there, 2u);
}

// A pull repeated after a failure must not copy the stubs it already wrote,
// wherever they landed; files that only share the name are not stubs.
TEST_F(CloudStubFolder, StubsOfAnEarlierPullAreNotWrittenAgain) {
  std::ofstream(vault / "notes.md") << "mine";
  std::ofstream(vault / "twice-1.md") << cloud_stub_content("twice", "d3") << "edited";
  std::vector<PulledDocument> docs = {{"d1", "notes"}, {"d2", "twice"}, {"d3", "twice"}};
  StubsOutcome first = write_cloud_stubs(vault, docs);
  EXPECT_EQ(first.written, 3u);
  EXPECT_EQ(first.already_there, 0u);
  EXPECT_NE(read_file(vault / "twice-2.md").find("id: d3"), std::string::npos);

  StubsOutcome again = write_cloud_stubs(vault, docs);
  EXPECT_EQ(again.written, 0u);
  EXPECT_EQ(again.already_there, 3u);
  EXPECT_TRUE(again.failures.empty());
  size_t files = 0;
  for (auto& e : fs::directory_iterator(vault)) files += e.is_regular_file();
  EXPECT_EQ(files, 5u);  // notes, notes-1, twice, twice-1, twice-2

  // Two equal documents in one pull still give two stubs.
  StubsOutcome equal = write_cloud_stubs(vault, {{"doc", "Untitled"}, {"doc", "Untitled"}});
  EXPECT_EQ(equal.written, 2u);
  EXPECT_TRUE(fs::exists(vault / "Untitled-1.md"));
}

// Each name is looked at once per pull however many documents share a
// title; a search from the first number for every document made 3,000
// documents of one title two hundred times slower than 3,000 titles.
TEST_F(CloudStubFolder, DocumentsOfOneTitleLookAtEachNameOnce) {
  constexpr size_t kDocuments = 3000;
  std::ofstream(vault / "same.md") << "mine";
  // An earlier stub past a free name is still found.
  std::ofstream(vault / "same-2.md") << cloud_stub_content("same", "d3");
  std::vector<PulledDocument> same, distinct;
  for (size_t i = 0; i < kDocuments; ++i) {
    same.push_back({"d" + std::to_string(i), "same"});
    distinct.push_back({"d" + std::to_string(i), "title " + std::to_string(i)});
  }

  StubsOutcome first = write_cloud_stubs(vault, same);
  EXPECT_EQ(first.written, kDocuments - 1);
  EXPECT_EQ(first.already_there, 1u);
  EXPECT_TRUE(first.failures.empty());
  EXPECT_EQ(read_file(vault / "same.md"), "mine");
  EXPECT_EQ(read_file(vault / "same-1.md"), cloud_stub_content("same", "d0"));
  EXPECT_EQ(read_file(vault / "same-3.md"), cloud_stub_content("same", "d1"));
  EXPECT_EQ(read_file(vault / ("same-" + std::to_string(kDocuments) + ".md")),
            cloud_stub_content("same", "d" + std::to_string(kDocuments - 1)));
  // same.md to same-3000.md, and the free name after them.
  EXPECT_LE(first.names_looked_up, kDocuments + 2);

  StubsOutcome again = write_cloud_stubs(vault, same);
  EXPECT_EQ(again.written, 0u);
  EXPECT_EQ(again.already_there, kDocuments);
  EXPECT_LE(again.names_looked_up, kDocuments + 2);

  StubsOutcome titles = write_cloud_stubs(vault, distinct);
  EXPECT_EQ(titles.written, kDocuments);
  EXPECT_EQ(titles.names_looked_up, kDocuments);
}

// A pipe by a stub's name is looked at without waiting for a writer (a
// pull that waits is released after a while, and the test fails).
TEST_F(CloudStubFolder, APipeByAStubsNameIsPassedOverWithoutWaiting) {
  ASSERT_EQ(::mkfifo((vault / "notes.md").c_str(), 0600), 0);
  auto pull = std::async(std::launch::async, [&] { return write_cloud_stubs(vault, {{"d1", "notes"}}); });
  if (pull.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the pull waits on the pipe";
    int writer = ::open((vault / "notes.md").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  StubsOutcome outcome = pull.get();
  EXPECT_EQ(outcome.written, 1u);
  EXPECT_NE(read_file(vault / "notes-1.md").find("Cloud document id: d1"), std::string::npos);
}

}  // namespace
}  // namespace morvex
