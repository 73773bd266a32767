#include "indexing/extract.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "doc_fixtures.h"
#include "indexing/extract_worker.h"

extern char** environ;

namespace morvex {
namespace {

using testing::make_docx;
using testing::docx_body;
using testing::make_pdf;
using testing::make_zip;
using testing::TempDir;
using testing::write_file;

TEST(MimeForPath, ByExtensionOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> mime;
  } cases[] = {
      {"notes.md", "text/markdown"},
      {"a.TXT", "text/plain"},
      {"paper.Pdf", "application/pdf"},
      {"p.png", "image/png"},
      {"p.JPG", "image/jpeg"},
      {"p.jpeg", "image/jpeg"},
      {"v.mp4", "video/mp4"},
      {"w.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"anim.gif", "application/octet-stream"},
      {"data.csv", "application/octet-stream"},
      {"clip.mov", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"README", std::nullopt},
      {".bashrc", std::nullopt},
      {"bad.\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_for_path(std::string("/v/") + c.name), c.mime) << c.name;
}

TEST(ExtensionKey, StemAndKey) {
  EXPECT_EQ(extension_key("/v/archive.tar.gz"), "gz");
  EXPECT_EQ(file_stem_of("/v/archive.tar.gz"), "archive.tar");
  EXPECT_EQ(extension_key("/v/.bashrc"), std::nullopt);
  EXPECT_EQ(file_stem_of("/v/.bashrc"), ".bashrc");
  EXPECT_EQ(extension_key("/v/end."), "");
  EXPECT_EQ(extension_key("/v/x.\xff"), "");
  EXPECT_EQ(extension_key("/v/MAP.\xC4\xB0X"), "i\xCC\x87x");  // İ has a two-character lowercase
  EXPECT_EQ(file_name_of("/v/sub/"), "sub");
  EXPECT_EQ(file_name_of("/"), std::nullopt);
}

TEST(TitleWords, HyphensAndUnderscoresBecomeBlanks) {
  EXPECT_EQ(title_words("Team_photo-2024__final.v2"), "Team photo 2024  final.v2");
}

struct PlainCase {
  const char* name;
  std::string content;
  bool ok;
  std::string expected;  // the text, or the error
};

TEST(ExtractText, PlainReadsAndUnsupportedTypes) {
  TempDir dir;
  const std::string latin1 = "caf\xE9 cr\xE8me";
  const std::string utf16 = std::string("\xFF\xFEh\0i\0", 6);
  PlainCase cases[] = {
      {"README", "no extension\n", true, "no extension\n"},
      {"blob", "\xFF\xFE\x00", false, "Unsupported file type: "},
      {"data.bin", "\x80\x81", false, "Unsupported file type: bin"},
      {"server.LOG", "line one\r\nline two", true, "line one\r\nline two"},
      {".notes", "hidden but text", true, "hidden but text"},
      {"latin1.txt", latin1, false, "stream did not contain valid UTF-8"},
      {"utf16.md", utf16, false, "stream did not contain valid UTF-8"},
      {"bom.txt", "\xEF\xBB\xBF  keep me  ", true, "\xEF\xBB\xBF  keep me  "},
      {"surrogate.py", "\xED\xA0\x80", false, "stream did not contain valid UTF-8"},
      {"overlong.c", "\xC0\xAF", false, "stream did not contain valid UTF-8"},
      {"weird.Ünïcode", "fine", true, "fine"},
      {"upper.TXT\xC4\xB0", "x", true, "x"},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, c.content);
    auto r = extract_text(dir / c.name);
    ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r ? *r : r.error());
    EXPECT_EQ(r ? *r : r.error(), c.expected) << c.name;
  }
}

TEST(ExtractText, MissingFilesAndLegacyWord) {
  TempDir dir;
  auto missing = extract_text(dir / "gone.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto legacy = extract_text(dir / "never-there.DOC");
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error(), "Legacy .doc is not supported locally \xE2\x80\x94 save as .docx or PDF, then add again.");
  auto folder = extract_text(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Unsupported file type: ");
}

// A pipe, a link to one or a device in a file's place is refused at once,
// in this process and in the helper alike: no open waits for a writer and
// no device is read. A read that never ends fails the test after a while
// (the pipe is then opened for writing, to let it end).
TEST(ExtractText, PipesAndDevicesAreRefusedWithoutWaiting) {
  TempDir dir;
  for (const char* name : {"pipe.txt", "pipe", "pipe.pdf", "pipe.docx"})
    ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0) << name;
  std::filesystem::create_symlink(dir / "pipe.txt", dir / "linked-pipe.md");
  std::filesystem::create_symlink("/dev/zero", dir / "zeros.txt");
  struct Case {
    const char* name;
    const char* pipe;  // what a stuck read would wait on
    std::string error;
  } cases[] = {
      {"pipe.txt", "pipe.txt", kNotRegularFileText},
      {"linked-pipe.md", "pipe.txt", kNotRegularFileText},
      {"pipe", "pipe", "Unsupported file type: "},
      {"pipe.pdf", "pipe.pdf", kNotRegularFileText},
      {"pipe.docx", "pipe.docx", kNotRegularFileText},
      {"zeros.txt", nullptr, kNotRegularFileText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto running = std::async(std::launch::async, [&] { return extract_text(dir / c.name); });
    if (running.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the extraction waits on the file";
      int writer = c.pipe ? ::open((dir / c.pipe).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC) : -1;
      if (writer >= 0) ::close(writer);
    }
    auto text = running.get();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), c.error);
  }
}

TEST(ExtractText, ImagesAndVideosByName) {
  TempDir dir;
  write_file(dir / "Team_photo-2024.JPG", std::string(1234, 'x'));
  auto image = extract_text(dir / "Team_photo-2024.JPG");
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(*image,
            "Image file: Team_photo-2024.JPG\nTitle words: Team photo 2024\nSize: 1234 bytes\n"
            "Local desktop indexes filename and metadata for search. Richer vision captions need Pro cloud "
            "or a future on-device vision model.");
  auto missing_image = extract_text(dir / "gone.png");
  ASSERT_FALSE(missing_image);
  EXPECT_EQ(missing_image.error(), "No such file or directory (os error 2)");

  auto video = extract_text(dir / "demo_day-recording.webm");  // never existed
  ASSERT_TRUE(video);
  EXPECT_EQ(*video,
            "Video file: demo_day-recording.webm\nTitle words: demo day recording\nLocal desktop indexes the "
            "filename for search. Full transcripts (Whisper) ship in a later build or via Pro cloud processing.");
  auto odd = extract_text(dir / "clip\xFF.mkv");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->substr(0, 40), "Video file: video\nTitle words: video\nLoc");
}

TEST(StripDocxMarkup, OnePassRules) {
  struct Case {
    std::string xml, expected;
  } cases[] = {
      {"<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t>lo world</w:t></w:r></w:p>", "Hel\nlo world\n"},
      {"<a>Fish &amp; chips</a>", "Fish &amp; chips\n"},
      {"<a>  spaced \t\n out  </a>", "spaced out "},
      {"a > b", "a b"},
      {"a>b", "a\nb"},
      {"<a>x\xC2\xA0\xE3\x80\x80y</a>", "x y\n"},
      {"<a></a><b/>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_docx_markup(c.xml), c.expected) << c.xml;
}

TEST(ExtractText, WordDocuments) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::string expected;  // the text, or the start of the error
  } cases[] = {
      {"split.docx",
       make_docx(docx_body("<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t>lo world</w:t></w:r></w:p>")), true,
       "Hel\nlo world\n"},
      {"entities.docx", make_docx(docx_body("<w:p><w:r><w:t>R&amp;D &lt;team&gt;</w:t></w:r></w:p>")), true,
       "R&amp;D &lt;team&gt;\n"},
      {"empty.docx", make_docx(docx_body("<w:p><w:r><w:t> </w:t></w:r></w:p>")), false,
       "No text found in Word document"},
      {"no-entry.docx", make_zip({{"word/other.xml", "<x>hi</x>"}}), false, "DOCX missing word/document.xml"},
      {"plain.docx", "just some text, not an archive", false, "Invalid DOCX: "},
      {"latin1.docx", make_docx(docx_body("<w:t>caf\xE9</w:t>")), false,
       "Could not read DOCX: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, c.bytes);
    auto r = extract_text(dir / c.name);
    ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r ? *r : r.error());
    if (c.ok)
      EXPECT_EQ(*r, c.expected) << c.name;
    else
      EXPECT_EQ(r.error().substr(0, c.expected.size()), c.expected) << c.name << ": " << r.error();
  }
  // A damaged archive: the first half of a real DOCX.
  std::string whole = make_docx(docx_body("<w:t>" + std::string(5000, 'z') + "</w:t>"));
  write_file(dir / "cut.docx", whole.substr(0, whole.size() / 2));
  auto cut = extract_text(dir / "cut.docx");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().rfind("Invalid DOCX: ", 0), 0u) << cut.error();
}

TEST(CleanPdfLines, TrimsAndDropsEmptyLines) {
  EXPECT_EQ(clean_pdf_lines("  first line  \r\n\r\n\t\n second\r\nthird   "), "first line\nsecond\nthird");
  EXPECT_EQ(clean_pdf_lines("\n\n  \n"), "");
  EXPECT_EQ(clean_pdf_lines("one\n"), "one");
}

TEST(ExtractText, PdfTextLayerAndScans) {
  TempDir dir;
  write_file(dir / "two-pages.pdf", make_pdf({{"Quarterly report", "Revenue grew (a lot)"}, {"Second page"}}));
  auto text = extract_text(dir / "two-pages.pdf");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Quarterly report\nRevenue grew (a lot)\nSecond page");

  write_file(dir / "scan.pdf", make_pdf({{}, {}}));
  auto scan = extract_text(dir / "scan.pdf");
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error(), kPdfNoTextText);

  // The threshold is on the trimmed text: 7 bytes fail, 8 pass.
  write_file(dir / "seven.pdf", make_pdf({{"1234567"}}));
  write_file(dir / "eight.pdf", make_pdf({{"12345678"}}));
  auto seven = extract_text(dir / "seven.pdf");
  ASSERT_FALSE(seven);
  EXPECT_EQ(seven.error(), kPdfNoTextText);
  auto eight = extract_text(dir / "eight.pdf");
  ASSERT_TRUE(eight) << eight.error();
  EXPECT_EQ(*eight, "12345678");
}

TEST(ExtractText, DamagedPdfsComeBackAsMessages) {
  TempDir dir;
  std::string good = make_pdf({{"A perfectly fine sentence of text."}});
  write_file(dir / "truncated.pdf", good.substr(0, good.size() / 3));
  write_file(dir / "garbage.pdf", std::string(4096, '\x9c'));
  write_file(dir / "empty.pdf", "");
  write_file(dir / "locked.pdf", make_pdf({{"Secret figures for the board"}}, true));
  for (const char* name : {"truncated.pdf", "garbage.pdf", "empty.pdf", "locked.pdf"}) {
    auto r = extract_text(dir / name);
    ASSERT_FALSE(r) << name << " gave text: " << *r;
    EXPECT_FALSE(r.error().empty()) << name;
  }
  auto locked = extract_text(dir / "locked.pdf");
  EXPECT_EQ(locked.error(), "Could not read PDF: it is password-protected");
  // The helper is still serving.
  write_file(dir / "good.pdf", good);
  auto after = extract_text(dir / "good.pdf");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, "A perfectly fine sentence of text.");
}

// A document whose parsing never finishes (here: a helper stopped by a
// signal, as a parser caught in a loop would leave it) costs the file an
// error after the time limit, and the next document is served by a fresh
// helper.
TEST(ExtractHelper, HangIsCutByTheTimeLimit) {
  TempDir dir;
  write_file(dir / "stuck.pdf", make_pdf({{"Never answered"}}));
  write_file(dir / "fine.docx", make_docx(docx_body("<w:t>still works</w:t>")));
  ASSERT_TRUE(extract_text(dir / "fine.docx"));  // make sure a helper runs
  int pid = extract_helper_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  set_extract_time_limit(std::chrono::milliseconds(1500));
  auto start = std::chrono::steady_clock::now();
  auto stuck = extract_text(dir / "stuck.pdf");
  auto took = std::chrono::steady_clock::now() - start;
  set_extract_time_limit(std::chrono::milliseconds(120000));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(),
            "Could not extract text: the extractor took longer than 2 seconds (the file may be damaged)");
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(extract_helper_pid(), -1);
  auto fine = extract_text(dir / "fine.docx");
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(*fine, "still works\n");
  EXPECT_GT(extract_helper_pid(), 0);
  EXPECT_NE(extract_helper_pid(), pid);
}

// A helper that dies in the middle of a document (as a parser fault on a
// damaged file would make it) gives that file an error, not the caller.
// The helper is held stopped so that the document is surely in its hands
// when it aborts.
TEST(ExtractHelper, CrashOfTheHelperIsAnErrorForThatFile) {
  TempDir dir;
  write_file(dir / "victim.docx", make_docx(docx_body("<w:t>victim</w:t>")));
  write_file(dir / "next.pdf", make_pdf({{"The next document is fine."}}));
  ASSERT_TRUE(extract_text(dir / "next.pdf"));  // make sure a helper runs
  int pid = extract_helper_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  std::thread killer([pid] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, SIGABRT);
    ::kill(pid, SIGCONT);
  });
  auto victim = extract_text(dir / "victim.docx");
  killer.join();
  ASSERT_FALSE(victim);
  EXPECT_EQ(victim.error(), "Could not extract text: the extractor stopped on this file (it may be damaged)");
  auto next = extract_text(dir / "next.pdf");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, "The next document is fine.");
  EXPECT_NE(extract_helper_pid(), pid);
}

// A helper that died while idle is replaced without costing a file.
TEST(ExtractHelper, IdleHelperDeathIsInvisible) {
  TempDir dir;
  write_file(dir / "a.pdf", make_pdf({{"Alpha document text"}}));
  ASSERT_TRUE(extract_text(dir / "a.pdf"));
  int pid = extract_helper_pid();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto again = extract_text(dir / "a.pdf");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "Alpha document text");
}

TEST(ExtractHelper, InProcessMatchesHelper) {
  TempDir dir;
  write_file(dir / "x.pdf", make_pdf({{"Cross-checked line one", "and line two"}}));
  write_file(dir / "x.docx", make_docx(docx_body("<w:p><w:r><w:t>Doc body</w:t></w:r></w:p>")));
  for (auto [job, name] : {std::pair{ExtractJob::kPdf, "x.pdf"}, std::pair{ExtractJob::kDocx, "x.docx"}}) {
    auto helper = run_extract_job(job, dir / name);
    auto local = run_extract_job_in_process(job, dir / name);
    ASSERT_TRUE(helper && local) << name;
    EXPECT_EQ(*helper, *local);
  }
}

std::string maps_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The helper, the executable itself, carries no parser: it loads the
// documents module beside it with its first document, and nothing else.
TEST(ExtractHelper, ParsesThroughTheDocumentsModule) {
  TempDir dir;
  write_file(dir / "m.pdf", make_pdf({{"Parsed by the module"}}));
  write_file(dir / "m.docx", make_docx(docx_body("<w:p><w:r><w:t>Word by the module</w:t></w:r></w:p>")));
  stop_extract_helper();
  auto pdf = run_extract_job(ExtractJob::kPdf, dir / "m.pdf");
  ASSERT_TRUE(pdf) << pdf.error();
  EXPECT_EQ(*pdf, "Parsed by the module");
  auto docx = run_extract_job(ExtractJob::kDocx, dir / "m.docx");
  ASSERT_TRUE(docx) << docx.error();
  EXPECT_EQ(*docx, "Word by the module\n");
  ASSERT_GT(extract_helper_pid(), 0);
  std::string maps = maps_of(extract_helper_pid());
  EXPECT_NE(maps.find("/morvex-desktop-documents.so"), std::string::npos) << maps;
  EXPECT_EQ(maps.find("libcurl"), std::string::npos) << maps;
}

// Without the module beside it, the helper answers each document with an
// error that names the failure, and goes on serving.
TEST(ExtractHelper, AMissingDocumentsModuleIsAnErrorForEachDocument) {
  TempDir dir;
  write_file(dir / "m.pdf", make_pdf({{"Never parsed"}}));
  write_file(dir / "m.docx", make_docx(docx_body("<w:p><w:r><w:t>Never parsed</w:t></w:r></w:p>")));
  std::filesystem::create_directories(dir / "bin");
  const auto alone = dir / "bin/morvex-desktop";
  std::filesystem::copy_file(MORVEX_EXECUTABLE, alone);
  set_extract_helper_executable(alone);
  const std::string cause = "cannot load " + (dir / "bin/morvex-desktop-documents.so").string() + ": ";
  auto pdf = run_extract_job(ExtractJob::kPdf, dir / "m.pdf");
  const int pid = extract_helper_pid();
  auto docx = run_extract_job(ExtractJob::kDocx, dir / "m.docx");
  const int pid_after = extract_helper_pid();
  set_extract_helper_executable(MORVEX_EXECUTABLE);
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error().rfind("Could not read PDF: " + cause, 0), 0u) << pdf.error();
  ASSERT_FALSE(docx);
  EXPECT_EQ(docx.error().rfind("Could not read DOCX: " + cause, 0), 0u) << docx.error();
  EXPECT_GT(pid, 0);
  EXPECT_EQ(pid_after, pid) << "the helper did not survive the missing module";
}

// Files too large to read are refused before they are read, with our own
// message, whatever their kind (the files here are sparse: no disk used).
TEST(ExtractText, OversizedFilesAreRefusedUnread) {
  TempDir dir;
  struct Case {
    const char* name;
    uint64_t size;
    const char* message;
  } cases[] = {
      {"huge.bin", uint64_t{1} << 30, "File is too large to index (over 16 MB)"},
      {"huge", (uint64_t{16} << 20) + 1, "File is too large to index (over 16 MB)"},
      {"huge.md", (uint64_t{16} << 20) + 1, "File is too large to index (over 16 MB)"},
      {"huge.pdf", (uint64_t{128} << 20) + 1, "File is too large to index (over 128 MB)"},
      {"huge.docx", uint64_t{1} << 30, "File is too large to index (over 128 MB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(dir / c.name); }
    ASSERT_EQ(::truncate((dir / c.name).c_str(), static_cast<off_t>(c.size)), 0);
    auto text = extract_text(dir / c.name);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), c.message);
  }
  // At the limit, a text file is still read.
  write_file(dir / "edge.md", std::string(uint64_t{16} << 20, 'a'));
  EXPECT_TRUE(extract_text(dir / "edge.md"));
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The children of `parent`, read from /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      out.push_back(std::stoi(name));
  }
  return out;
}

// A helper stuck on a document (held stopped here) dies with the process
// that started it instead of outliving it.
TEST(ExtractHelper, StuckHelperDiesWithItsParent) {
  TempDir dir;
  const auto doc = dir / "x.pdf";
  write_file(doc, make_pdf({{"A document for the probe"}}));
  int to_probe[2], from_probe[2];
  ASSERT_EQ(::pipe2(to_probe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_probe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_probe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_probe[1], 1);
  const char* argv[] = {MORVEX_EXTRACT_PROBE, MORVEX_EXECUTABLE, doc.c_str(), nullptr};
  pid_t probe = 0;
  int rc = ::posix_spawn(&probe, MORVEX_EXTRACT_PROBE, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_probe[0]);
  ::close(from_probe[1]);
  ASSERT_EQ(rc, 0);

  // The probe names its helper once the first document came back.
  std::string line;
  char c = 0;
  while (::read(from_probe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(from_probe[0]);
  ASSERT_FALSE(line.empty()) << "the probe's helper never answered";
  pid_t helper = std::stoi(line);
  ASSERT_EQ(children_of(probe), std::vector<pid_t>{helper});
  ASSERT_EQ(::kill(helper, SIGSTOP), 0);
  ::close(to_probe[1]);  // the probe sends the document again and waits

  ::kill(probe, SIGKILL);
  int status = 0;
  ::waitpid(probe, &status, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!process_gone(helper) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bool gone = process_gone(helper);
  if (!gone) ::kill(helper, SIGKILL);
  EXPECT_TRUE(gone) << "the helper outlived its parent";
}

// A helper that could not be started is tried again after the retry gap;
// meanwhile documents are parsed here, but a pipe is refused rather than
// waited on without a time limit.
TEST(ExtractHelper, FailedStartIsRetriedLater) {
  TempDir dir;
  write_file(dir / "a.pdf", make_pdf({{"Alpha document text"}}));
  ASSERT_EQ(::mkfifo((dir / "pipe.pdf").c_str(), 0600), 0);
  const auto helper = dir / "helper";
  set_extract_helper_retry_gap(std::chrono::milliseconds(300));
  ::testing::internal::CaptureStderr();
  set_extract_helper_executable(helper);  // not there yet

  auto first = extract_text(dir / "a.pdf");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "Alpha document text");
  EXPECT_EQ(extract_helper_pid(), -1);
  auto pipe = extract_text(dir / "pipe.pdf");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error(), kNotRegularFileText);

  std::filesystem::create_symlink(MORVEX_EXECUTABLE, helper);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto second = extract_text(dir / "a.pdf");
  std::string log = ::testing::internal::GetCapturedStderr();
  set_extract_helper_retry_gap(std::chrono::seconds(60));
  ASSERT_TRUE(second) << second.error();
  EXPECT_GT(extract_helper_pid(), 0) << "the helper was not started again";
  set_extract_helper_executable(MORVEX_EXECUTABLE);
  EXPECT_NE(log.find("extraction helper unavailable"), std::string::npos) << log;
}

}  // namespace
}  // namespace morvex
