/*
 * Tests the MCP JSON-RPC layer at three levels: handle_mcp_line answering one line against a test
 * vault database, run_mcp_server reading and writing in-memory streams, and the built executable
 * started with --mcp. McpServerTest wraps tool calls in an envelope with the fixed id 7, and
 * text_result builds the matching reply, so whole replies are compared as strings; this also pins
 * key order and number formatting. McpProcessTest runs the binary through the shell with HOME
 * pointed into a temporary directory, so meta.db and the per-user databases live there.
 * ServerChild runs the same binary on pipes, so a test can check that each reply arrives while the
 * input is still open.
 */
#include "mcp/server.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "db/data_dir.h"
#include "db/files.h"
#include "mcp/mcp_mode.h"
#include "test_support.h"

namespace morvex {
namespace {

using testing_support::TempDir;

class McpServerTest : public testing_support::VaultDbTest {
 protected:
  // The display name is the id plus ".md"; list_files later shows it with path "/v/<id>", size 0
  // and updated_at 5, as add_file_named stores it.
  void add_file(const std::string& id, const std::vector<std::string>& texts) { add_file_named(id, id + ".md", texts); }
  std::string reply(const std::string& line) { return handle_mcp_line(*db_, line).value_or("<none>"); }
  std::string call(const std::string& params) {
    // Every tool call uses id 7, the id that text_result writes into its expected reply.
    return reply(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":)" + params + "}");
  }
  // Keys appear in sorted order: "text" comes before "type", and "isError" follows "content".
  // Passing the text through nlohmann::json(...).dump() quotes and escapes it exactly as the
  // server's serializer would.
  static std::string text_result(const std::string& text, bool error = false) {
    std::string out = R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"text":)" +
                      nlohmann::json(text).dump() + R"(,"type":"text"}])";
    if (error) out += R"(,"isError":true)";
    return out + "}}";
  }
};

TEST_F(McpServerTest, OpeningExchange) {
  // The client's requested protocol version is not echoed back; the server always answers with its
  // own fixed version and an empty tools capability.
  EXPECT_EQ(reply(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"),
            R"({"jsonrpc":"2.0","id":0,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"morvex-desktop","version":"0.1.3"}}})");
  // A notification carries no id, so it gets no reply at all.
  EXPECT_EQ(reply(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), "<none>");
  // Each of the four tools is listed with its input schema, and keys are sorted inside each schema
  // too.
  EXPECT_EQ(
      reply(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
      R"({"description":"List indexed vault files","inputSchema":{"properties":{},"type":"object"},"name":"list_files"},)"
      R"({"description":"Semantic search local vault","inputSchema":{"properties":{"query":{"type":"string"}},"required":["query"],"type":"object"},"name":"search_vault"},)"
      R"({"description":"Get chunk by file id and index","inputSchema":{"properties":{"chunk_index":{"type":"number"},"file_id":{"type":"string"}},"required":["file_id","chunk_index"],"type":"object"},"name":"get_file_section"},)"
      R"({"description":"Short extractive summary of a chunk","inputSchema":{"properties":{"chunk_index":{"type":"number"},"file_id":{"type":"string"}},"required":["file_id","chunk_index"],"type":"object"},"name":"summarize_section"}]}})");
}

TEST_F(McpServerTest, EnvelopeEdgeCases) {
  struct Case { std::string line, expected; };
  // -32601 is the JSON-RPC code for an unknown method. It also answers a request that has an id
  // but no method.
  const std::string not_found = R"(,"error":{"code":-32601,"message":"Method not found"}})";
  const std::string nul(1, '\0');
  // 126 arrays inside the envelope object make 127 levels, the deepest allowed by the default
  // limit exercised in json_nesting_test. too_deep reaches 128 levels and is dropped without a
  // reply.
  std::string deep_ok = R"({"id":3,"method":"ping","params":)" + std::string(126, '[') + std::string(126, ']') + "}";
  std::string too_deep = R"({"id":3,"method":"ping","params":)" + std::string(127, '[') + std::string(127, ']') + "}";
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"id":"abc","method":"ping"})", R"({"jsonrpc":"2.0","id":"abc","result":{}})"},
      {R"({"id":{"b":1,"a":[2]},"method":"ping"})", R"({"jsonrpc":"2.0","id":{"a":[2],"b":1},"result":{}})"},
      {R"({"id":9,"method":"Initialize"})", R"({"jsonrpc":"2.0","id":9)" + not_found},
      {R"({"id":9,"method":"resources/list"})", R"({"jsonrpc":"2.0","id":9)" + not_found},
      {R"({"id":9})", R"({"jsonrpc":"2.0","id":9)" + not_found},
      {R"({"method":"ping"})", "<none>"},
      {R"({"method":"resources/list"})", "<none>"},
      {"42", R"({"jsonrpc":"2.0","id":null)" + not_found},
      {"[1,2]", R"({"jsonrpc":"2.0","id":null)" + not_found},
      {"", "<none>"},
      {"   ", "<none>"},
      {R"({"id":1,"method":"ping"} {"id":2,"method":"ping"})", "<none>"},
      {R"({"id":1,"method":"ping"} x)", "<none>"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})" + nul + " trailing garbage", "<none>"},
      {R"({"id":1,"method":"ping"})" + nul, "<none>"},
      {"{\"id\":1,\"method\":\"ping\"}\r\r", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"id":1,"id":2,"method":"ping"})", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {deep_ok, R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {too_deep, "<none>"},
  };
  // Observed rules: the id is echoed as given, even when it is null or an object (whose keys come
  // back sorted). Methods match case-sensitively. A line without an id gets no reply. Non-object
  // JSON is answered with a null id. A NUL or any text after the object silences the line.
  // Trailing CRs are accepted, and for a duplicate key the last value wins.
  for (const auto& c : cases) EXPECT_EQ(reply(c.line), c.expected) << c.line;
}

TEST_F(McpServerTest, ToolsOverTheVault) {
  // Before any file is added, the list is the text "[]" and not an error.
  EXPECT_EQ(call(R"({"name":"list_files"})"), text_result("[]"));
  add_file("f1", {"# Title\n\nBody line\nmore", "second chunk"});

  // Both "arguments": {} and leaving arguments out reach list_files the same way; chunk_count
  // reflects the two texts added.
  EXPECT_EQ(call(R"({"name":"list_files","arguments":{}})"),
            text_result(R"([{"id":"f1","path":"/v/f1","name":"f1.md","mime":null,"size_bytes":0,"status":"indexed","error_message":null,"chunk_count":2,"updated_at":5}])"));

  // Hits come back as JSON text inside content[0].text, so the reply is parsed once for the
  // envelope and again for the hits.
  std::string search = call(R"({"name":"search_vault","arguments":{"query":"second chunk"}})");
  auto parsed = nlohmann::json::parse(search);
  auto hits = nlohmann::json::parse(parsed["result"]["content"][0]["text"].get<std::string>());
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["content"], "second chunk");
  // Iteration over a parsed nlohmann::json object is sorted by key. The raw text is therefore
  // checked separately for the server's own order and formatting: score written as 1.0, with
  // heading_path null right after it.
  EXPECT_EQ(hits[0].begin().key(), "chunk_index");  // parsed back into a sorted map
  EXPECT_NE(parsed["result"]["content"][0]["text"].get<std::string>().find(R"("score":1.0,"heading_path":null)"),
            std::string::npos);

  struct Case { std::string params, expected; };
  // A float index, a string index and the largest unsigned 64-bit value all read chunk 0, while -1
  // is not found. The summary of chunk 0 joins its first three lines with spaces, and the blank
  // second line yields the double space.
  const Case cases[] = {
      {R"({"name":"get_file_section","arguments":{"file_id":"f1","chunk_index":1}})", text_result("second chunk")},
      {R"({"name":"get_file_section","arguments":{"file_id":"f1","chunk_index":2.0}})", text_result("# Title\n\nBody line\nmore")},
      {R"({"name":"get_file_section","arguments":{"file_id":"f1","chunk_index":"1"}})", text_result("# Title\n\nBody line\nmore")},
      {R"({"name":"get_file_section","arguments":{"file_id":"f1","chunk_index":-1}})", text_result("Not found", true)},
      {R"({"name":"get_file_section","arguments":{"file_id":"f1","chunk_index":18446744073709551615}})", text_result("# Title\n\nBody line\nmore")},
      {R"({"name":"get_file_section","arguments":{"file_id":"nope","chunk_index":0}})", text_result("Not found", true)},
      {R"({"name":"summarize_section","arguments":{"file_id":"f1","chunk_index":0}})", text_result("# Title  Body line")},
      {R"({"name":"summarize_section","arguments":{"file_id":"f1","chunk_index":9}})", text_result("Not found", true)},
      {R"({"name":"search_vault"})", text_result("missing required argument: query", true)},
      {R"({"name":"search_vault","arguments":{}})", text_result("missing required argument: query", true)},
      {R"({"name":"search_vault","arguments":{"query":5}})", text_result("argument query must be a string", true)},
      {R"({"name":"search_vault","arguments":{"query":"  "}})", text_result("[]")},
      {R"({"name":"LIST_FILES"})", text_result("unknown tool", true)},
      {R"({"name":"list_files "})", text_result("unknown tool", true)},
      {R"({})", text_result("unknown tool", true)},
      {"null", text_result("unknown tool", true)},
  };
  // A whitespace-only query gives an empty list, not an error. Tool names must match exactly, with
  // no case folding or trimming, and null params count as an unknown tool.
  for (const auto& c : cases) EXPECT_EQ(call(c.params), c.expected) << c.params;
  // With no params member at all, the error names the missing params instead of an unknown tool.
  EXPECT_EQ(reply(R"({"id":7,"method":"tools/call"})"), text_result("missing params", true));
}

// A chunk whose text is "Not found" is a plain result; a missing chunk is
// an error with that text: a client tells them apart by isError.
TEST_F(McpServerTest, AChunkReadingNotFoundIsNotAnError) {
  // The chunk's stored text is exactly the error text, so only the isError flag tells a real chunk
  // from a miss.
  add_file("nf", {"Not found"});
  EXPECT_EQ(call(R"({"name":"get_file_section","arguments":{"file_id":"nf","chunk_index":0}})"), text_result("Not found"));
  EXPECT_EQ(call(R"({"name":"summarize_section","arguments":{"file_id":"nf","chunk_index":0}})"), text_result("Not found"));
  EXPECT_EQ(call(R"({"name":"get_file_section","arguments":{"file_id":"nf","chunk_index":1}})"),
            text_result("Not found", true));
}

// Eight chunks share most words, so more than five match; the reply is cut to five.
TEST_F(McpServerTest, SearchVaultGivesTheFiveBestOfMore) {
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) texts.push_back("note number " + std::to_string(i));
  add_file("many", texts);
  auto parsed = nlohmann::json::parse(call(R"({"name":"search_vault","arguments":{"query":"note number 6"}})"));
  ASSERT_FALSE(parsed["result"].contains("isError"));
  auto hits = nlohmann::json::parse(parsed["result"]["content"][0]["text"].get<std::string>());
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[0]["content"], "note number 6");
  // Scores never rise down the list, and the exact text ranks first.
  for (size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1]["score"], hits[i]["score"]);
}

TEST_F(McpServerTest, SummaryLines) {
  // Chunk 0 has CRLF, chunk 1 has four lines, chunk 2 has a lone CR and a trailing LF, and chunk 3
  // is empty. The expected summaries show that CR is stripped only before LF, that at most three
  // lines are kept, and that an empty chunk gives an empty summary.
  add_file("s", {"a\r\nb", "one\ntwo\nthree\nfour", "x\ry\n", ""});
  const std::pair<int, std::string> cases[] = {{0, "a b"}, {1, "one two three"}, {2, "x\ry"}, {3, ""}};
  for (const auto& [index, text] : cases)
    EXPECT_EQ(call(R"({"name":"summarize_section","arguments":{"file_id":"s","chunk_index":)" + std::to_string(index) + "}}"),
              text_result(text))
        << index;
}

// 130 chunks are stored so that index 120 lies past the first hundred, and the lookup must still
// reach it.
TEST_F(McpServerTest, SectionLookupFindsChunksBeyondTheFirstHundred) {
  std::vector<std::string> texts;
  for (int i = 0; i < 130; ++i) texts.push_back("part " + std::to_string(i));
  add_file("big", texts);
  EXPECT_EQ(call(R"({"name":"get_file_section","arguments":{"file_id":"big","chunk_index":120}})"), text_result("part 120"));
}

TEST_F(McpServerTest, DatabaseErrorsBecomeToolErrors) {
  (void)db_->with_connection<int>([](sqlite3*) -> Result<int> { throw std::runtime_error("fault"); });
  // After a connection callback has thrown, each tool that needs the database answers with
  // kPoisonedLockText as an isError result instead of failing the whole reply.
  EXPECT_EQ(call(R"({"name":"list_files"})"), text_result(kPoisonedLockText, true));
  EXPECT_EQ(call(R"({"name":"search_vault","arguments":{"query":"x"}})"), text_result(kPoisonedLockText, true));
}

// Each line is handled alone. Non-JSON text, a line without an id, a NUL with trailing text, and
// bytes that are not UTF-8 are all passed over without output, and the loop keeps going. The
// replies are written one per line in input order, and a CRLF ending is accepted.
TEST_F(McpServerTest, LoopAnswersInOrderAndPassesOverBytesThatAreNotUtf8) {
  std::string input = "{\"id\":1,\"method\":\"ping\"}\r\n"
                      "not json\n"
                      "{\"method\":\"ping\"}\n"
                      "{\"id\":2,\"method\":\"ping\"}\n"
                      "{\"id\":5,\"method\":\"ping\"}" + std::string(1, '\0') + " trailing garbage\n"
                      "{\"id\":3,\"method\":\"ping\",\"x\":\"\xff\"}\n"
                      "\xc3\n"
                      "{\"id\":4,\"method\":\"ping\"}\n";
  // fmemopen serves the string as a readable FILE, and open_memstream collects the output into a
  // malloc'd buffer.
  std::FILE* in = fmemopen(input.data(), input.size(), "r");
  char* out_buf = nullptr;
  size_t out_size = 0;
  std::FILE* out = open_memstream(&out_buf, &out_size);
  run_mcp_server(db_, in, out);
  std::fclose(in);
  // out_buf and out_size are reliable only after the memstream is flushed or closed, so it must be
  // closed before they are read and freed.
  std::fclose(out);
  std::string written(out_buf, out_size);
  std::free(out_buf);
  EXPECT_EQ(written, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n"
                     "{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}\n");
}

// Any argument equal to "--mcp" selects the mode, at any position and even in argv[0]; prefixes,
// suffixes, case changes and padding do not.
TEST(McpMode, OnlyTheExactArgumentSelectsIt) {
  struct Case { std::vector<std::string> args; bool mcp; };
  const Case cases[] = {
      {{"morvex-desktop", "--mcp"}, true},
      {{"morvex-desktop", "morvex://auth/callback?code=1", "--mcp", "x"}, true},
      {{"--mcp"}, true},
      {{"morvex-desktop"}, false},
      {{"morvex-desktop", "--MCP", "-mcp", "--mcp=1", " --mcp"}, false},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv;
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    EXPECT_EQ(wants_mcp_mode(static_cast<int>(argv.size()), argv.data()), c.mcp) << c.args.back();
  }
}

// The executable itself, as an MCP client starts it.
class McpProcessTest : public ::testing::Test {
 protected:
  struct Run { int exit_code; std::string out; };
  // The input goes through a file and shell redirection, and stderr is kept in tmp_/err for the
  // fatal-error tests. A child ended by a signal reports exit code -1.
  Run run_with_input(const std::string& input) {
    testing_support::write_file(tmp_ / "in", input);
    std::string cmd = "HOME='" + home_.string() + "' '" MORVEX_EXECUTABLE "' --mcp < '" + (tmp_ / "in").string() +
                      "' > '" + (tmp_ / "out").string() + "' 2> '" + (tmp_ / "err").string() + "'";
    int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing_support::read_file(tmp_ / "out")};
  }
  // A row that only meta.db holds: an empty list cannot tell which
  // database served.
  void seed_meta_row() {
    // The HOME override makes data_dir() resolve under home_ only while this function runs. A test
    // calls it twice and still lists a single meta-file.md, so the second upsert of id m1 adds no
    // row.
    testing_support::EnvOverride home("HOME", home_.string());
    auto meta = open_db(data_dir() / "meta.db");
    ASSERT_TRUE(meta);
    FileRecord r;
    r.id = "m1";
    r.path = "/v/m1";
    r.name = "meta-file.md";
    r.status = "indexed";
    ASSERT_TRUE(upsert_file(**meta, r));
  }
  // The names list_files answered in the one reply line, joined by ",".
  static std::string listed_names(const std::string& out) {
    // The reply must be exactly one line ending in a newline; anything else yields a marker that
    // fails the comparison with a readable value.
    if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) return "<not one line>";
    // Parsing with exceptions off turns bad output into a discarded value instead of throwing
    // inside the test.
    auto reply = nlohmann::json::parse(out, nullptr, false);
    if (reply.is_discarded() || reply["result"].contains("isError")) return "<no list>";
    auto files = nlohmann::json::parse(reply["result"]["content"][0]["text"].get<std::string>());
    std::string names;
    for (const auto& f : files) names += (names.empty() ? "" : ",") + f["name"].get<std::string>();
    return names;
  }
  TempDir tmp_;
  // home_ is declared after tmp_ because its initializer reads tmp_, and members are initialized
  // in declaration order.
  std::filesystem::path home_ = tmp_ / "home";
};

// Even with no input, the server has created HOME/.morvex/meta.db before exiting 0, so data
// directory setup runs before any line is read.
TEST_F(McpProcessTest, ClosedInputEndsAtOnceWithNothingWritten) {
  auto r = run_with_input("");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::filesystem::exists(home_ / ".morvex/meta.db"));
}

// With active_user_id set, list_files reads the user's database and not meta.db. The input has no
// final newline and still gets a reply.
TEST_F(McpProcessTest, ServesTheActiveUsersDatabaseAndAnswersAFinalLineWithoutNewline) {
  testing_support::EnvOverride home("HOME", home_.string());
  {
    auto meta = open_db(data_dir() / "meta.db");
    ASSERT_TRUE(meta);
    ASSERT_TRUE(set_setting(**meta, "active_user_id", "user@x"));
    auto user = open_user_db("user@x");
    ASSERT_TRUE(user);
    FileRecord r;
    r.id = "u1";
    r.path = "/v/u1";
    r.name = "user-file.md";
    r.status = "indexed";
    ASSERT_TRUE(upsert_file(**user, r));
  }
  seed_meta_row();
  auto r = run_with_input(R"({"id":1,"method":"tools/call","params":{"name":"list_files"}})");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(listed_names(r.out), "user-file.md") << r.out;

  // After sign-out the empty identifier means meta.db.
  {
    auto meta = open_db(data_dir() / "meta.db");
    // An empty active_user_id sends the server back to meta.db.
    ASSERT_TRUE(set_setting(**meta, "active_user_id", ""));
  }
  seed_meta_row();
  r = run_with_input(R"({"id":1,"method":"tools/call","params":{"name":"list_files"}})" "\n");
  EXPECT_EQ(listed_names(r.out), "meta-file.md") << r.out;
}

TEST_F(McpProcessTest, UnopenableUserDatabaseFallsBackToMeta) {
  testing_support::EnvOverride home("HOME", home_.string());
  {
    auto meta = open_db(data_dir() / "meta.db");
    ASSERT_TRUE(meta);
    ASSERT_TRUE(set_setting(**meta, "active_user_id", "broken"));
  }
  std::filesystem::create_directories(data_dir() / "users/broken");
  // 2048 bytes that are not a SQLite file make the user database fail to open. The server then
  // serves meta.db and writes nothing to stderr.
  testing_support::write_file(data_dir() / "users/broken/morvex.db", std::string(2048, 'j'));
  seed_meta_row();
  auto r = run_with_input(R"({"id":1,"method":"tools/call","params":{"name":"list_files"}})" "\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(listed_names(r.out), "meta-file.md") << r.out;
  EXPECT_EQ(testing_support::read_file(tmp_ / "err"), "");
}

// A `--mcp` server on pipes, as an AI client runs it: requests are written
// one at a time and its replies read as they come. A failed check leaves
// no process behind.
class ServerChild {
 public:
  // The pipes are created with O_CLOEXEC so the test's own ends are not inherited. The dup2 file
  // actions give the child fresh stdin and stdout descriptors, which do not carry that flag. If a
  // pipe cannot be made, the constructor returns with pid 0, which the tests check.
  explicit ServerChild(const std::filesystem::path& home) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<std::string> env_text;
    // The inherited environment is copied with every HOME entry removed, then the child's HOME is
    // appended, so only the given home applies.
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).substr(0, 5) != "HOME=") env_text.emplace_back(*e);
    env_text.push_back("HOME=" + home.string());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = MORVEX_EXECUTABLE, flag = "--mcp";
    char* argv[] = {exe.data(), flag.data(), nullptr};
    // pid_ is reset to 0 on spawn failure so the destructor neither kills nor waits.
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The child-side ends are closed first, so closing in_ is the only thing keeping the child's
    // input open, and read on out_ returns 0 once the child has exited.
    in_ = to_child[1];
    out_ = from_child[0];
  }
  // Input is closed before SIGKILL and the reap, so a test that stops at a failed assertion leaves
  // no running or zombie process.
  ~ServerChild() {
    close_input();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  pid_t pid() const { return pid_; }
  // A short write counts as a failure, as does sending after close_input.
  bool send(const std::string& line) {
    std::string data = line + "\n";
    return in_ >= 0 && ::write(in_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }
  // The next reply line, or nothing once the output ends or a minute passes.
  std::optional<std::string> next_line() {
    // The deadline is fixed once per call, and each poll waits only for the time left, so the
    // total wait stays within a minute.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      // One read may bring several lines; buffered lines are handed out before any further read.
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      // A read of 0 means the child closed its stdout.
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The exit status once the server has ended.
  std::optional<int> wait_exit() {
    int status = 0;
    // pid_ is cleared after a successful reap so the destructor does not signal or wait on a
    // reused pid.
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    pid_ = 0;
    return status;
  }

 private:
  pid_t pid_ = 0;
  int in_ = -1, out_ = -1;
  std::string pending_;
};

// As an AI client talks to the server: one request, then wait for its
// reply before sending the next. A reply held back in a buffer stalls the
// exchange; the wait is bounded, so that shows as a failure.
TEST_F(McpProcessTest, AnswersEachRequestBeforeTheNextIsSent) {
  ServerChild child(home_);
  ASSERT_GT(child.pid(), 0);

  ASSERT_TRUE(child.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"));
  auto first = child.next_line();
  ASSERT_TRUE(first) << "no reply to initialize while the input stays open";
  EXPECT_NE(first->find(R"("id":0,"result":{"capabilities")"), std::string::npos) << *first;
  ASSERT_TRUE(child.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  ASSERT_TRUE(child.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_files"}})"));
  auto second = child.next_line();
  ASSERT_TRUE(second) << "no reply to tools/call while the input stays open";
  EXPECT_EQ(*second, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"[]","type":"text"}]}})");

  // Closing stdin should end the server with exit code 0. After that its output is at end of file,
  // so next_line returns nothing.
  child.close_input();
  auto status = child.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(child.next_line(), std::nullopt);  // nothing more after the input ended
}

// A search needs neither the document parsers nor HTTP: their libraries
// (Poppler, libzip, libcurl and its TLS stack) cost every new server their
// loading before main, so they are loaded only when used.
TEST_F(McpProcessTest, StartsWithoutTheParserAndHttpLibraries) {
  ServerChild child(home_);
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(child.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"));
  auto reply = child.next_line();
  ASSERT_TRUE(reply) << "no reply to initialize";
  ASSERT_NE(reply->find(R"("id":0,"result":{"capabilities")"), std::string::npos) << *reply;

  // The server is answering: what it has mapped now is what its start cost.
  std::string maps = testing_support::read_file("/proc/" + std::to_string(child.pid()) + "/maps");
  // libsqlite3 must appear in the maps; otherwise the file lists no libraries and the checks below
  // would pass without testing anything.
  ASSERT_NE(maps.find("libsqlite3.so"), std::string::npos) << "the maps do not show the libraries";
  // None of these may be mapped even after the server has answered initialize.
  for (const char* library : {"libpoppler", "libzip.so", "libcurl", "libgnutls", "morvex-desktop-documents.so",
                              "morvex-desktop-http.so", "morvex-desktop-ui.so"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is loaded at start";
  }
}

// A meta.db that is not a database is fatal: exit code 101, nothing on stdout, and one line naming
// "meta" on stderr.
TEST_F(McpProcessTest, MetaDatabaseThatCannotOpenIsFatal) {
  std::filesystem::create_directories(home_ / ".morvex");
  testing_support::write_file(home_ / ".morvex/meta.db", std::string(2048, 'j'));
  auto r = run_with_input("{\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testing_support::read_file(tmp_ / "err"), "meta: file is not a database\n");
}

TEST_F(McpProcessTest, DataDirectoryThatCannotBeCreatedIsFatal) {
  // With home_ a regular file, creating .morvex under it fails with ENOTDIR; the server must exit
  // 101 and leave that file untouched.
  testing_support::write_file(home_, "a file where the home folder should be");
  auto r = run_with_input("{\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testing_support::read_file(tmp_ / "err"), "meta: Not a directory (os error 20)\n");
  EXPECT_EQ(testing_support::read_file(home_), "a file where the home folder should be");
}

}  // namespace
}  // namespace morvex
