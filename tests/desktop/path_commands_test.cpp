// The path group's operations as plain functions: the framework's
// normalisation, joining and resolving, the parts of a path, and the base
// folders by number.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/path_commands.h"

namespace morvex {
namespace {

using namespace path_text;

TEST(PathText, NormalizeJoinAndResolveFollowTheFrameworksRules) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::vector<Case>{
           {"/a/./b/../c", "/a/c"},
           {"a//b///c", "a/b/c"},
           {"a/b/", "a/b/"},
           {"/", "/"},
           {"", "."},
           {".", "."},
           {"./", "./"},
           {"..", ".."},
           {"a/..", "."},
           {"/..", "/"},
           {"../a", "a"},  // ".." never climbs above the start
           {"a/b/../../..", "."},
           {"/x/y/../../../z", "/z"},
       }) {
    EXPECT_EQ(normalize(c.in), c.out) << c.in;
  }

  struct JoinCase {
    std::vector<std::string> parts;
    const char* out;
  };
  for (const JoinCase& c : std::vector<JoinCase>{
           {{""}, "."},
           {{"", ""}, "."},
           {{"a"}, "a"},
           {{"", "a"}, "a"},
           {{"a", "b"}, "a/b"},
           {{"a", "", "b"}, "a/b"},
           {{"a", "/b", "c"}, "a/b/c"},  // an absolute part does not start over
           {{"a", "b/c", "d"}, "a/b/c/d"},
           {{"a/", "b"}, "a/b"},
           {{"/a", "b", "../c"}, "/a/c"},
           {{"a", ".."}, "."},
       }) {
    EXPECT_EQ(join(c.parts), c.out) << c.parts.size();
  }

  EXPECT_EQ(resolve("/home/u/w", {}), "/home/u/w");
  EXPECT_EQ(resolve("/home/u/w", {"."}), "/home/u/w");
  EXPECT_EQ(resolve("/home/u/w", {"../b"}), "/home/u/b");
  EXPECT_EQ(resolve("/home/u/w", {"/foo/bar", "/tmp/file", "baz"}), "/tmp/file/baz");
  EXPECT_EQ(resolve("/home/u/w", {"a/", "./b//", "c/.."}), "/home/u/w/a/b");
  EXPECT_EQ(resolve("/", {"..", "..", "x"}), "/x");
}

TEST(PathText, PartsOfAPath) {
  struct Case {
    const char* path;
    std::optional<std::string> dir, ext, base;
  };
  const auto none = std::nullopt;
  for (const Case& c : std::vector<Case>{
           {"/a/b.json", "/a", "json", "b.json"},
           {"a/b.tar.gz", "a", "gz", "b.tar.gz"},
           {"/a", "/", none, "a"},
           {"a", "", none, "a"},
           {"a/b/", "a", none, "b"},
           {"a//b/./", "a", none, "b"},
           {"./a", ".", none, "a"},
           {"a/../b", "a/..", none, "b"},
           {".bashrc", "", none, ".bashrc"},
           {"a/b.", "a", "", "b."},
           {"a/..", "a", none, none},
           {"/", none, none, none},
           {"", none, none, none},
       }) {
    auto dir = dirname(c.path);
    auto ext = extname(c.path);
    auto base = basename(c.path, std::nullopt);
    EXPECT_EQ(dir ? std::optional<std::string>(*dir) : std::nullopt, c.dir) << c.path;
    EXPECT_EQ(ext ? std::optional<std::string>(*ext) : std::nullopt, c.ext) << c.path;
    EXPECT_EQ(base ? std::optional<std::string>(*base) : std::nullopt, c.base) << c.path;
  }
  EXPECT_EQ(dirname("/").error(), "path does not have a parent");
  EXPECT_EQ(extname("a/b").error(), "path does not have an extension");
  EXPECT_EQ(basename("a/..", std::nullopt).error(), "path does not have a basename");

  EXPECT_EQ(*basename("/p/some-file.json", ".json"), "some-file");
  EXPECT_EQ(*basename("/p/some-file.json", "json"), "some-file.");
  EXPECT_EQ(*basename("/p/some-file.json.json", ".json"), "some-file.json");
  EXPECT_EQ(*basename("/p/some-file.json.html", ".json"), "some-file.json.html");
  EXPECT_EQ(*basename("/p/x", "longer-than-x"), "x");

  EXPECT_TRUE(is_absolute("/a"));
  EXPECT_FALSE(is_absolute("a/b"));
  EXPECT_FALSE(is_absolute(""));
}

TEST(PathText, BaseFoldersFollowTheEnvironmentAndFallBackUnderHome) {
  std::map<std::string, std::string> env;
  BaseFolders folders;
  folders.env = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  folders.home = "/home/u";
  folders.identifier = "io.example.app";
  folders.special = [](int number) -> std::optional<std::string> {
    if (number == kAudio) return "/home/u/Tunes";
    return std::nullopt;
  };
  auto dir = [&](int number) {
    auto out = base_directory(number, folders);
    return out ? *out : "error: " + out.error();
  };

  std::map<int, std::string> expected{
      {kCache, "/home/u/.cache"},
      {kConfig, "/home/u/.config"},
      {kData, "/home/u/.local/share"},
      {kLocalData, "/home/u/.local/share"},
      {kTemp, "/tmp"},
      {kAppConfig, "/home/u/.config/io.example.app"},
      {kAppData, "/home/u/.local/share/io.example.app"},
      {kAppLocalData, "/home/u/.local/share/io.example.app"},
      {kAppCache, "/home/u/.cache/io.example.app"},
      {kAppLog, "/home/u/.local/share/io.example.app/logs"},
      {kExecutable, "/home/u/.local/bin"},
      {kFont, "/home/u/.local/share/fonts"},
      {kHome, "/home/u"},
      {kRuntime, "error: unknown path"},
      {kAudio, "/home/u/Tunes"},
      {kDocument, "error: unknown path"},
      {kResource, "error: unknown path"},
  };
  for (const auto& [number, path] : expected) EXPECT_EQ(dir(number), path) << number;

  env = {{"XDG_CACHE_HOME", "/c"},       {"XDG_CONFIG_HOME", "/k"},     {"XDG_DATA_HOME", "/d"},
         {"TMPDIR", "/scratch"},         {"XDG_RUNTIME_DIR", "/run/u"}, {"XDG_BIN_HOME", "relative/bin"}};
  expected = {
      {kCache, "/c"},
      {kConfig, "/k"},
      {kData, "/d"},
      {kTemp, "/scratch"},
      {kAppConfig, "/k/io.example.app"},
      {kAppCache, "/c/io.example.app"},
      {kAppLog, "/d/io.example.app/logs"},
      // A relative XDG value is not taken.
      {kExecutable, "/d/../bin"},
      {kRuntime, "/run/u"},
  };
  for (const auto& [number, path] : expected) EXPECT_EQ(dir(number), path) << number;
  env = {{"XDG_CONFIG_HOME", "not/absolute"}};
  EXPECT_EQ(dir(kConfig), "/home/u/.config");

  folders.home.clear();
  EXPECT_EQ(dir(kHome), "error: unknown path");
  EXPECT_EQ(dir(kAppData), "error: unknown path");
  EXPECT_EQ(dir(0), "error: unknown path");

  folders.home = "/home/u";
  EXPECT_EQ(*resolve_directory(kAppData, std::nullopt, folders), "/home/u/.local/share/io.example.app");
  EXPECT_EQ(*resolve_directory(kAppData, "db/x.sqlite", folders), "/home/u/.local/share/io.example.app/db/x.sqlite");
  EXPECT_EQ(*resolve_directory(kHome, "/etc/hosts", folders), "/etc/hosts");  // an absolute path stands alone
  EXPECT_EQ(*resolve_directory(kHome, "", folders), "/home/u/");
  EXPECT_EQ(resolve_directory(kRuntime, "x", folders).error(), "unknown path");
}

}  // namespace
}  // namespace morvex
