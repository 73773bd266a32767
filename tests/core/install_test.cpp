#include "mcp/install.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform_doubles.h"
#include "support_env.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::write_file;

std::string fresh_form(const std::string& exe) {
  return "{\n"
         "  \"mcpServers\": {\n"
         "    \"morvex\": {\n"
         "      \"args\": [\n"
         "        \"--mcp\"\n"
         "      ],\n"
         "      \"command\": " + nlohmann::json(exe).dump() + "\n"
         "    }\n"
         "  }\n"
         "}";
}

std::string percent_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string base64_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return "(not base64)";
  const size_t pad = text.size() - text.find_last_not_of('=') - 1;
  out.resize(static_cast<size_t>(n) - pad);  // the decoder counts padding as zero bytes
  return out;
}

// The `config` value of an install link, decoded back to JSON text.
std::string link_config(const std::string& link) {
  const std::string key = "&config=";
  size_t at = link.find(key);
  if (at == std::string::npos) return {};
  return base64_decode(percent_decode(link.substr(at + key.size())));
}

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opener = std::make_unique<test::RecordingUrlOpener>();
    auto launcher = std::make_unique<test::RecordingAppLauncher>();
    opener_ = opener.get();
    launcher_ = launcher.get();
    set_url_opener(std::move(opener));
    set_app_launcher(std::move(launcher));
  }
  void TearDown() override {
    set_url_opener(nullptr);
    set_app_launcher(nullptr);
  }

  fs::path cursor_file() const { return home_.path() / ".cursor" / "mcp.json"; }
  fs::path claude_file() const { return home_.path() / ".config/Claude/claude_desktop_config.json"; }

  test::TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv profile_env_{"USERPROFILE", std::nullopt};
  const std::string exe_ = fs::read_symlink("/proc/self/exe").string();
  test::RecordingUrlOpener* opener_ = nullptr;
  test::RecordingAppLauncher* launcher_ = nullptr;
};

TEST_F(InstallTest, CursorWritesFreshFileOpensLinkAndReportsConfigured) {
  auto message = install_client("cursor");
  ASSERT_TRUE(message.ok()) << message.error();
  EXPECT_EQ(*message, "Morvex MCP ready (" + cursor_file().string() +
                          ").\nCursor should open the MCP install prompt — click Install / Enable "
                          "Morvex, then ask: \"Search my Morvex vault\".");

  const std::string text = read_file(cursor_file());
  EXPECT_EQ(text, fresh_form(exe_));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9);  // ten lines, none after the brace

  ASSERT_EQ(opener_->urls.size(), 1u);
  const std::string& link = opener_->urls[0];
  EXPECT_EQ(link.rfind("cursor://anysphere.cursor-deeplink/mcp/install?name=morvex&config=", 0), 0u)
      << link;
  const std::string config = link.substr(link.find("&config=") + 8);
  EXPECT_EQ(config.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(link_config(link), "{\"args\":[\"--mcp\"],\"command\":" + nlohmann::json(exe_).dump() + "}");
  EXPECT_TRUE(launcher_->names.empty());

  auto status = mcp_install_status();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(status->cursor_configured);
  EXPECT_FALSE(status->claude_desktop_configured);
  EXPECT_EQ(status->cursor_path, cursor_file().string());
  EXPECT_EQ(status->claude_desktop_path, claude_file().string());
}

TEST_F(InstallTest, StatusWithNeitherFileGivesBothPaths) {
  auto status = mcp_install_status();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(write_mcp_install_status(*status),
            "{\"cursor_configured\":false,\"claude_desktop_configured\":false,\"cursor_path\":" +
                nlohmann::json(cursor_file().string()).dump() + ",\"claude_desktop_path\":" +
                nlohmann::json(claude_file().string()).dump() + "}");
  EXPECT_TRUE(entries_of(home_.path()).empty());
}

TEST_F(InstallTest, ClaudeAndClaudeDesktopWriteTheSameFileAndStartClaude) {
  launcher_->outcome = AppLaunch::kStarted;
  for (const char* name : {"claude", "claude-desktop"}) {
    auto message = install_client(name);
    ASSERT_TRUE(message.ok()) << message.error();
    EXPECT_EQ(*message, "Morvex MCP added to " + claude_file().string() +
                            ".\nClaude Desktop opened — fully quit and reopen Claude if the server "
                            "does not appear.");
    EXPECT_EQ(read_file(claude_file()), fresh_form(exe_));
  }
  EXPECT_EQ(launcher_->names, (std::vector<std::string>{"Claude", "Claude"}));
  EXPECT_TRUE(opener_->urls.empty());
  EXPECT_FALSE(fs::exists(cursor_file()));

  auto status = mcp_install_status();
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->cursor_configured);
  EXPECT_TRUE(status->claude_desktop_configured);
}

// Claude Desktop missing or failing to start does not fail the install, but
// the message must not claim that it opened.
TEST_F(InstallTest, ClaudeMessageSaysWhatTheLauncherReported) {
  struct Case {
    const char* name;
    Result<AppLaunch> outcome;
    std::string second_line;
  };
  const Case cases[] = {
      {"not installed", AppLaunch::kNotInstalled,
       "Claude Desktop was not found on this computer — install it, and it will pick up Morvex when it starts."},
      {"failed to start", make_error("Failed to execute child process (Permission denied)"),
       "Claude Desktop could not be started (Failed to execute child process (Permission denied)) — open it "
       "yourself; it reads the new entry when it starts."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(claude_file());
    launcher_->outcome = c.outcome;
    auto message = install_client("claude");
    ASSERT_TRUE(message.ok()) << message.error();
    EXPECT_EQ(*message, "Morvex MCP added to " + claude_file().string() + ".\n" + c.second_line);
    EXPECT_EQ(read_file(claude_file()), fresh_form(exe_));
  }
}

TEST_F(InstallTest, MergeKeepsEverythingElseSortedAndReplacesOurEntryWhole) {
  write_file(cursor_file(), R"({"zeta": 1, "mcpServers": {"other": {"command": "x", "args": ["a"],
    "env": {"b": "2", "B": "1"}}, "morvex": {"command": "/old", "env": {"K": "V"}}},
    "alpha": [1, {}, []], "Zed": {}, "unicode": "é\u0001"})");
  ASSERT_TRUE(install_client("cursor").ok());
  EXPECT_EQ(read_file(cursor_file()),
            "{\n"
            "  \"Zed\": {},\n"
            "  \"alpha\": [\n"
            "    1,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"mcpServers\": {\n"
            "    \"morvex\": {\n"
            "      \"args\": [\n"
            "        \"--mcp\"\n"
            "      ],\n"
            "      \"command\": " + nlohmann::json(exe_).dump() + "\n"
            "    },\n"
            "    \"other\": {\n"
            "      \"args\": [\n"
            "        \"a\"\n"
            "      ],\n"
            "      \"command\": \"x\",\n"
            "      \"env\": {\n"
            "        \"B\": \"1\",\n"
            "        \"b\": \"2\"\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"unicode\": \"é\\u0001\",\n"
            "  \"zeta\": 1\n"
            "}");
}

TEST_F(InstallTest, BlankOrNullFilesAreWrittenAsFresh) {
  for (const char* content : {"", "\n\n", " \t\r\n ", "null", " null\n", R"({"mcpServers": null})"}) {
    write_file(claude_file(), content);
    ASSERT_TRUE(install_client("claude").ok()) << "content: [" << content << "]";
    EXPECT_EQ(read_file(claude_file()), fresh_form(exe_)) << "content: [" << content << "]";
  }
}

TEST_F(InstallTest, FilesWhoseContentWouldBeLostAreLeftByteForByte) {
  const std::vector<std::string> contents = {
      R"({"mcpServers": {)",
      R"({"mcpServers": {},})",
      "{\n  // a comment\n  \"mcpServers\": {}\n}",
      R"([1, 2])",
      R"("text")",
      "42",
      "true",
      R"({"mcpServers": []})",
      R"({"mcpServers": "morvex"})",
      R"({"mcpServers": 0})",
      "{\"name\": \"\xff\xfe\"}",
      "\f{}",
  };
  for (const auto& content : contents) {
    write_file(cursor_file(), content);
    auto result = install_client("cursor");
    EXPECT_FALSE(result.ok()) << content;
    EXPECT_FALSE(result.ok() ? true : result.error().empty()) << content;
    EXPECT_EQ(read_file(cursor_file()), content);
    EXPECT_EQ(entries_of(cursor_file().parent_path()), std::vector<std::string>{"mcp.json"});
  }
  EXPECT_TRUE(opener_->urls.empty());
}

TEST_F(InstallTest, RefusalNamesTheFileAndTheReason) {
  write_file(cursor_file(), R"({"mcpServers": []})");
  auto result = install_client("cursor");
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find(cursor_file().string()), std::string::npos) << result.error();
  EXPECT_NE(result.error().find("mcpServers"), std::string::npos) << result.error();
}

TEST_F(InstallTest, EmptyHomeMeansPathsRelativeToTheCurrentFolder) {
  test::TempDir cwd;
  test::ScopedCwd in_cwd(cwd.path());
  ScopedEnv home("HOME", "");
  auto message = install_client("cursor");
  ASSERT_TRUE(message.ok()) << message.error();
  EXPECT_NE(message->find("(.cursor/mcp.json)"), std::string::npos) << *message;
  EXPECT_EQ(read_file(cwd.path() / ".cursor/mcp.json"), fresh_form(exe_));

  auto status = mcp_install_status();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->cursor_path, ".cursor/mcp.json");
  EXPECT_EQ(status->claude_desktop_path, ".config/Claude/claude_desktop_config.json");
  EXPECT_TRUE(status->cursor_configured);
}

TEST_F(InstallTest, WithoutAUsableHomeOnlyClaudeCodeAndTheLaunchEntryWork) {
  ScopedEnv home("HOME", std::nullopt);
  for (const char* client : {"cursor", "claude", "claude-desktop"}) {
    auto result = install_client(client);
    ASSERT_FALSE(result.ok()) << client;
    EXPECT_EQ(result.error(), "Could not resolve home directory");
  }
  auto status = mcp_install_status();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Could not resolve home directory");
  EXPECT_TRUE(install_client("claude-code").ok());
  EXPECT_EQ(mcp_config().command, exe_);
  EXPECT_TRUE(opener_->urls.empty());
  EXPECT_TRUE(launcher_->names.empty());
}

TEST_F(InstallTest, UserProfileStandsInForAMissingOrBrokenHome) {
  test::TempDir profile;
  ScopedEnv profile_env("USERPROFILE", profile.path().string());
  for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("/tmp/\xff")}) {
    ScopedEnv home_env("HOME", home);
    auto path = cursor_config_path();
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, profile.path() / ".cursor" / "mcp.json");
  }
}

TEST_F(InstallTest, UnknownClientNamesTouchNothing) {
  for (const char* client : {"Cursor", "claude_desktop", "", "cursor ", "CLAUDE-CODE", "claude code"}) {
    auto result = install_client(client);
    ASSERT_FALSE(result.ok()) << client;
    EXPECT_EQ(result.error(), "Unknown client. Use cursor, claude, or claude-code.");
  }
  EXPECT_TRUE(entries_of(home_.path()).empty());
  EXPECT_TRUE(opener_->urls.empty());
  EXPECT_TRUE(launcher_->names.empty());
}

TEST_F(InstallTest, ClaudeCodeAnswerHoldsTheQuotedCommandBetweenEmptyLines) {
  auto message = install_client("claude-code");
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(*message, "Run this in your terminal, then restart Claude Code:\n\nclaude mcp add morvex -- \"" +
                          exe_ + "\" --mcp\n\nThis connects Claude Code to your local vault on this "
                          "computer (not the cloud MCP).");
  EXPECT_TRUE(entries_of(home_.path()).empty());
}

// The path must come out of a POSIX shell exactly as it went in.
TEST(ClaudeCodeCommand, ShellReadsBackAnAwkwardPath) {
  const std::string path = "/opt/my \"apps\"/$HOME/`id`/back\\slash/é";
  const std::string line = claude_code_command(path);
  const std::string prefix = "claude mcp add morvex -- ";
  const std::string suffix = " --mcp";
  ASSERT_EQ(line.rfind(prefix, 0), 0u);
  ASSERT_EQ(line.substr(line.size() - suffix.size()), suffix);
  const std::string quoted = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  ASSERT_EQ(quoted.front(), '"');

  test::TempDir dir;
  const std::string out = (dir.path() / "out").string();
  const std::string script = "printf '%s' " + quoted + " > '" + out + "'";
  std::string sh = "/bin/sh", dash_c = "-c", body = script;
  char* argv[] = {sh.data(), dash_c.data(), body.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(out), path);
}

TEST(CursorInstallLink, ConfigDecodesToTheCompactEntryWithEscapes) {
  const std::string exe = "C:\\Program Files\\Morvex \"x\"\\morvex-desktop.exe";
  const std::string link = cursor_install_link(exe);
  EXPECT_NE(link.find("?name=morvex&config="), std::string::npos);
  const std::string config = link_config(link);
  EXPECT_EQ(config,
            R"({"args":["--mcp"],"command":"C:\\Program Files\\Morvex \"x\"\\morvex-desktop.exe"})");
  EXPECT_EQ(nlohmann::json::parse(config)["command"], exe);
}

TEST(UrlEncode, KeepsUnreservedBytesAndEncodesTheRestUpperCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"morvex", "morvex"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b+c/d=e", "a%20b%2Bc%2Fd%3De"},
      {"é?&#", "%C3%A9%3F%26%23"},
      {std::string("\x00\xff", 2), "%00%FF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url_encode(in), out) << in;
}

TEST_F(InstallTest, ServerCountsAsConfiguredOnlyForAnObjectEntry) {
  const fs::path file = home_.path() / "config.json";
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"mcpServers": {"morvex": {"command": "/elsewhere"}}})", true},
      {R"({"mcpServers": {"morvex": {}}})", true},
      {R"({"mcpServers": {"morvex": "on"}})", false},
      {R"({"mcpServers": {"other": {}}})", false},
      {R"({"mcpServers": [{"morvex": {}}]})", false},
      {R"([{"mcpServers": {"morvex": {}}}])", false},
      {R"({"mcpServers": {"morvex": {}},})", false},
      {"", false},
  };
  EXPECT_FALSE(is_server_configured(file));
  for (const auto& [content, expected] : cases) {
    write_file(file, content);
    EXPECT_EQ(is_server_configured(file), expected) << content;
  }
}

TEST_F(InstallTest, LaunchEntryAndStatusRecordsKeepTheirFieldOrder) {
  McpLaunchEntry entry = mcp_config();
  EXPECT_EQ(entry.command, exe_);
  EXPECT_EQ(entry.args, std::vector<std::string>{"--mcp"});
  EXPECT_TRUE(entry.env.empty());
  EXPECT_EQ(write_mcp_launch_entry(McpLaunchEntry{"/x/m", {"--mcp"}, {}}),
            R"({"command":"/x/m","args":["--mcp"],"env":{}})");
  EXPECT_EQ(write_mcp_install_status(McpInstallStatus{true, false, "/h/c", "/h/d"}),
            R"({"cursor_configured":true,"claude_desktop_configured":false,"cursor_path":"/h/c","claude_desktop_path":"/h/d"})");
}

TEST_F(InstallTest, SymlinkedConfigKeepsItsLinkAndPermissions) {
  const fs::path target = home_.path() / "dotfiles" / "cursor.json";
  write_file(target, R"({"mcpServers": {"other": {}}})");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(cursor_file().parent_path());
  fs::create_symlink("../dotfiles/cursor.json", cursor_file());

  ASSERT_TRUE(install_client("cursor").ok());
  EXPECT_TRUE(fs::is_symlink(cursor_file()));
  EXPECT_TRUE(is_server_configured(target));
  EXPECT_NE(read_file(target).find("\"other\": {}"), std::string::npos);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entries_of(target.parent_path()), std::vector<std::string>{"cursor.json"});
}

// A write that cannot finish (here the file-size limit standing in for a
// full disk) must leave the old configuration whole and no stray file.
TEST_F(InstallTest, FailedWriteLeavesTheOldFileWhole) {
  const std::string original =
      R"({"mcpServers": {"other": {"command": ")" + std::string(4000, 'x') + R"("}}})";
  write_file(cursor_file(), original);

  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old_action);
  struct rlimit small = old_limit;
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Status written = write_client_config(cursor_file());
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);

  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(written.error().empty());
  EXPECT_EQ(read_file(cursor_file()), original);
  EXPECT_EQ(entries_of(cursor_file().parent_path()), std::vector<std::string>{"mcp.json"});
}

TEST_F(InstallTest, UncreatableFolderFailsWithThePlatformText) {
  write_file(home_.path() / ".cursor", "not a folder");
  auto result = install_client("cursor");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Not a directory (os error 20)");
  EXPECT_EQ(read_file(home_.path() / ".cursor"), "not a folder");
  EXPECT_TRUE(opener_->urls.empty());
}

bool folder_accepts_new_files(const fs::path& folder) {
  const fs::path probe = folder / ".probe";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

// `{"x":[[...]]}` with `depth` arrays and objects inside one another.
std::string nested_document(size_t depth) {
  return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// Indenting recurses once per level and writes the indent on every line: a
// deep document crashed the rewrite or grew into gigabytes.
TEST_F(InstallTest, DeeplyNestedFilesAreLeftUntouched) {
  for (size_t depth : {size_t{128}, size_t{20000}, size_t{100000}}) {
    SCOPED_TRACE(depth);
    const std::string content = nested_document(depth);
    write_file(cursor_file(), content);
    auto result = install_client("cursor");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Could not add Morvex to " + cursor_file().string() +
                                  ": it nests arrays and objects more than 127 levels deep. The file was "
                                  "left unchanged; fix or remove it and try again.");
    EXPECT_EQ(read_file(cursor_file()), content);
    EXPECT_EQ(entries_of(cursor_file().parent_path()), std::vector<std::string>{"mcp.json"});
  }
  EXPECT_TRUE(opener_->urls.empty());

  // Brackets inside strings are text, and the deepest accepted document is
  // rewritten whole.
  write_file(cursor_file(), "{\"s\":\"" + std::string(500, '[') + "\\\"{\", \"x\":" +
                                std::string(126, '[') + std::string(126, ']') + "}");
  ASSERT_TRUE(install_client("cursor").ok());
  auto document = nlohmann::json::parse(read_file(cursor_file()));
  EXPECT_EQ(document["s"], std::string(500, '[') + "\"{");
  const nlohmann::json* inner = &document["x"];
  size_t levels = 1;
  while (inner->is_array() && !inner->empty()) {
    inner = &(*inner)[0];
    ++levels;
  }
  EXPECT_EQ(levels, 126u);
}

// The folder of the configuration file refuses new entries, so no file can
// be written beside it and renamed over, but the file itself is writable.
// Runs as an unprivileged user (the superuser passes every permission
// check), in a child process.
TEST_F(InstallTest, AFolderThatRefusesNewFilesIsWrittenInPlace) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "cursor";
  const fs::path file = folder / "mcp.json";
  const std::string original = R"({"mcpServers": {"other": {}}})";
  write_file(file, original);
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);

  int status = test::run_child_test("InstallInPlaceChild.DISABLED_WriteThroughTheFile",
                                    {{"MORVEX_CONFIG_FILE", file.string()}});
  fs::permissions(folder, fs::perms::owner_all);
  if (status == 77) GTEST_SKIP() << "cannot switch to an unprivileged user here";
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(is_server_configured(file));
  EXPECT_NE(read_file(file).find("\"other\": {}"), std::string::npos);
  EXPECT_EQ(entries_of(folder), std::vector<std::string>{"mcp.json"});
}

TEST(InstallInPlaceChild, DISABLED_WriteThroughTheFile) {
  const char* file_text = std::getenv("MORVEX_CONFIG_FILE");
  ASSERT_NE(file_text, nullptr);
  const fs::path file = file_text;
  if (geteuid() == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) std::exit(77);
  }
  // Without this the test would prove nothing.
  ASSERT_FALSE(folder_accepts_new_files(file.parent_path()));
  const std::string original = read_file(file);

  // A rewrite that cannot grow the file (the size limit standing in for a
  // full disk) keeps the old content whole.
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = original.size() + 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Status refused = write_client_config(file);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "File too large (os error 27)");
  EXPECT_EQ(read_file(file), original);

  Status written = write_client_config(file);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_TRUE(is_server_configured(file));
  const std::string text = read_file(file);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(nlohmann::json::parse(text)["mcpServers"].size(), 2u);
}

struct stat stat_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

// The rename put a file of another user in the running user's hands.
TEST_F(InstallTest, RewriteKeepsTheOwnerGroupAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs the superuser";
  write_file(claude_file(), R"({"mcpServers": {"other": {}}})");
  ASSERT_EQ(::chown(claude_file().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(claude_file().c_str(), 0640), 0);

  ASSERT_TRUE(install_client("claude").ok());
  const struct stat info = stat_of(claude_file());
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_gid, 65534u);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_TRUE(is_server_configured(claude_file()));
  EXPECT_NE(read_file(claude_file()).find("\"other\": {}"), std::string::npos);
  EXPECT_EQ(entries_of(claude_file().parent_path()), std::vector<std::string>{"claude_desktop_config.json"});
}

// Run as an unprivileged user (the superuser may write any file), in a
// child process: a file its user may not write is refused although its
// folder would take the rename, and a file of another user that the group
// may write keeps its owner.
TEST_F(InstallTest, AnUnprivilegedUserKeepsReadOnlyFilesAndOtherOwners) {
  if (geteuid() != 0) GTEST_SKIP() << "setting up files of two users needs the superuser";
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const std::string original = R"({"mcpServers": {"other": {}}})";
  const fs::path read_only = dir.path() / "read-only" / "mcp.json";
  const fs::path shared = dir.path() / "shared" / "mcp.json";
  for (const fs::path& file : {read_only, shared}) {
    write_file(file, original);
    ASSERT_EQ(::chown(file.parent_path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chown(read_only.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(read_only.c_str(), 0444), 0);
  ASSERT_EQ(::chown(shared.c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0664), 0);

  int status = test::run_child_test("InstallUnprivilegedChild.DISABLED_RefuseReadOnlyKeepOwner",
                                    {{"MORVEX_READ_ONLY_FILE", read_only.string()},
                                     {"MORVEX_SHARED_FILE", shared.string()}});
  if (status == 77) GTEST_SKIP() << "cannot switch to an unprivileged user here";
  ASSERT_EQ(status, 0);
  EXPECT_EQ(read_file(read_only), original);
  EXPECT_EQ(stat_of(read_only).st_mode & 07777, 0444u);
  EXPECT_EQ(entries_of(read_only.parent_path()), std::vector<std::string>{"mcp.json"});
  const struct stat info = stat_of(shared);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, 65534u);
  EXPECT_EQ(info.st_mode & 07777, 0664u);
  EXPECT_TRUE(is_server_configured(shared));
  EXPECT_EQ(entries_of(shared.parent_path()), std::vector<std::string>{"mcp.json"});
}

TEST(InstallUnprivilegedChild, DISABLED_RefuseReadOnlyKeepOwner) {
  const char* read_only_text = std::getenv("MORVEX_READ_ONLY_FILE");
  const char* shared_text = std::getenv("MORVEX_SHARED_FILE");
  ASSERT_NE(read_only_text, nullptr);
  ASSERT_NE(shared_text, nullptr);
  if (geteuid() == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) std::exit(77);
  }
  const fs::path read_only = read_only_text;
  // Without these the test would prove nothing.
  ASSERT_TRUE(folder_accepts_new_files(read_only.parent_path()));
  ASSERT_NE(::access(read_only.c_str(), W_OK), 0);

  Status refused = write_client_config(read_only);
  EXPECT_EQ(refused.ok() ? "written" : refused.error(),
            "Could not add Morvex to " + read_only.string() +
                ": Permission denied (os error 13). The file was left unchanged; fix or remove it and try again.");

  Status written = write_client_config(shared_text);
  EXPECT_TRUE(written.ok()) << written.error();
}

// The executable ignores SIGXFSZ in both modes: past a file-size limit the
// MCP mode's first database write fails, and the process ends with its own
// fatal error rather than the signal.
TEST(FileSizeLimit, TheExecutableFailsAWriteInsteadOfDying) {
  test::TempDir home;
  const std::string err = (home.path() / "err").string();
  const std::string command = "HOME='" + home.path().string() + "' prlimit --fsize=1024: '" MORVEX_EXECUTABLE
                              "' --mcp < /dev/null > /dev/null 2> '" + err + "'";
  const int status = std::system(command.c_str());
  ASSERT_NE(status, -1);
  // A shell that waited reports a signal as 128 + its number.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  EXPECT_NE(code, 128 + SIGXFSZ) << "ended by SIGXFSZ";
  EXPECT_EQ(code, 101) << read_file(err);
  EXPECT_TRUE(read_file(err).starts_with("meta")) << read_file(err);
}

}  // namespace
}  // namespace morvex
