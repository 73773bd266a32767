#include "util/vault_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "platform/dialogs.h"
#include "platform/new_file.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;

class VaultFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("morvex-vault-files-" + new_uuid_v4());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  void touch(const std::string& name) { std::ofstream(dir / name) << "x"; }
  fs::path dir;
};

TEST_F(VaultFiles, UniqueVaultPathFindsTheFirstFreeName) {
  struct Case {
    std::vector<std::string> present;
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "report.pdf", "report.pdf"},
      {{"report.pdf"}, "report.pdf", "report-1.pdf"},
      {{"report.pdf", "report-1.pdf"}, "report.pdf", "report-2.pdf"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar-1.gz"},
      {{"notes"}, "notes", "notes-1"},
      {{".env"}, ".env", ".env-1"},
      {{"a."}, "a.", "a-1."},
      {{"..env"}, "..env", ".-1.env"},
      {{".md"}, ".md", ".md-1"},
      {{}, "", "file-1"},  // the folder itself is taken
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& p : c.present) touch(p);
    EXPECT_EQ(unique_vault_path(dir, c.name), dir / c.expected);
  }
}

TEST_F(VaultFiles, DanglingLinksCountAsTaken) {
  fs::create_symlink(dir / "nowhere", dir / "stub.md");
  EXPECT_EQ(unique_vault_path(dir, "stub.md"), dir / "stub-1.md");
}

TEST_F(VaultFiles, AfterAllNumbersAUuidNameWithoutExtension) {
  touch("x.txt");
  for (int i = 1; i <= 9999; ++i) touch("x-" + std::to_string(i) + ".txt");
  auto path = unique_vault_path(dir, "x.txt");
  EXPECT_EQ(path.parent_path(), dir);
  EXPECT_TRUE(std::regex_match(path.filename().string(),
                               std::regex("x-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << path;
}

TEST_F(VaultFiles, DialogAnswersBecomePaths) {
  struct Case {
    DialogItem item;
    std::string path;
  };
  const Case cases[] = {
      {DialogItem::path("/home/a/My file.pdf"), "/home/a/My file.pdf"},
      {DialogItem::path("relative/x"), "relative/x"},
      {DialogItem::url("file:///home/a/My%20file.pdf"), "/home/a/My file.pdf"},
      {DialogItem::url("file://localhost/tmp/%C3%A9.txt"), "/tmp/\xC3\xA9.txt"},
      {DialogItem::url("file://server/share/x.pdf"), "file://server/share/x.pdf"},
      {DialogItem::url("https://example.com/x.pdf"), "https://example.com/x.pdf"},
      {DialogItem::url("not a url"), "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(dialog_file_path(c.item), fs::path(c.path)) << c.item.value;
}

TEST_F(VaultFiles, WriteNewFileNeverReplacesAnything) {
  ASSERT_TRUE(write_new_file(dir / "a.md", "hello").ok());
  std::ifstream in(dir / "a.md");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "hello");

  EXPECT_FALSE(write_new_file(dir / "a.md", "other").ok());
  fs::create_symlink(dir / "target.md", dir / "link.md");
  EXPECT_FALSE(write_new_file(dir / "link.md", "through").ok());
  EXPECT_FALSE(fs::exists(dir / "target.md"));
  EXPECT_FALSE(write_new_file(dir / "missing" / "b.md", "x").ok());
}

}  // namespace
}  // namespace morvex
