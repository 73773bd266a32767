/*
 * Runs PDF and DOCX parsing in a child process, started from executable() with kExtractHelperArg
 * and joined to this process by a Unix socket pair. run_extract_job holds g_mutex for a whole job:
 * it starts the helper when none runs, waits for the greeting, sends one job byte with the
 * document's descriptor attached, then reads a reply of one ok byte, a uint64_t length and that
 * many bytes. A time-out or a closed socket kills and reaps the helper, and the next job starts a
 * new one. While a start keeps failing, jobs run in this process until g_next_start.
 * run_extract_helper is the child's side, serving jobs over its standard input and output.
 */
#include "indexing/extract_worker.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "indexing/document_parsers.h"
#include "indexing/file_read.h"
#include "util/diagnostics.h"

extern char** environ;

namespace morvex {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Version 2: each job is one byte carrying the document's descriptor.
constexpr char kHello[] = "MVXH2\n";
// sizeof counts the literal's terminating NUL, so only the six visible characters are sent and
// compared.
constexpr size_t kHelloSize = sizeof kHello - 1;
// How long a new child has to greet before it is killed and the start counts as failed.
constexpr auto kHelloLimit = std::chrono::seconds(20);

// One helper at a time; the mutex guards everything in this block and is
// held for a whole job, so callers on several threads take turns.
std::mutex g_mutex;
// A function-local static, so a setter running during another unit's
// static initialisation is not overwritten afterwards.
fs::path& executable() {
  // On Linux this names the running process's own executable.
  static fs::path path = "/proc/self/exe";
  return path;
}
// 120 seconds per job; timed_out_text reports it rounded up to whole seconds.
std::chrono::milliseconds g_limit{120000};
std::chrono::milliseconds g_retry_gap{60000};
// Below zero when no helper runs, which makes run_extract_job try a start or fall back to parsing
// in this process.
pid_t g_pid = -1;
int g_sock = -1;
// After a failed start, documents are parsed in this process until then.
Clock::time_point g_next_start{};
// Set on the first failed start and never cleared here, so the message is logged once per process.
bool g_start_failure_logged = false;
// Atomic so extract_helper_pid can read it without the mutex. It is set only once the greeting has
// arrived.
std::atomic<int> g_public_pid{-1};

bool write_all(int fd, const void* data, size_t size) {
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE. The loop finishes
    // partial sends.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Sends the job's byte with the document's descriptor attached.
bool send_job(int sock, ExtractJob job, int fd) {
  char byte = static_cast<char>(job);
  iovec iov{&byte, 1};
  // Room for exactly one descriptor. The alignment lets CMSG_FIRSTHDR treat the buffer as a
  // cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  for (;;) {
    ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The descriptor travels with the single byte, so a sent byte means the job went out. A dead
    // helper fails here.
    return n == 1;
  }
}

enum class JobOutcome { kJob, kEnd, kBroken };

// Receives a job's byte and its descriptor (-1 when none came with it).
JobOutcome receive_job(int sock, unsigned char& job, FileDescriptor& fd) {
  iovec iov{&job, 1};
  // Room for up to four descriptors, so a message carrying more than one still delivers them and
  // the extras can be closed below.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // MSG_CMSG_CLOEXEC marks each received descriptor close-on-exec.
    n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  // Zero bytes means the parent closed its end, which is the helper's normal way out.
  if (n == 0) return JobOutcome::kEnd;
  if (n < 0) return JobOutcome::kBroken;
  // Assigning closes the previous job's descriptor, and leaves -1 when this message carries none.
  fd = FileDescriptor();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // With one descriptor, CMSG_LEN(4) - CMSG_LEN(0) is 4, so count is 1.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int received = -1;
      std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      // One is expected; any further ones are closed.
      if (fd.get() < 0) fd = FileDescriptor(received);
      else ::close(received);
    }
  }
  return JobOutcome::kJob;
}

enum class ReadOutcome { kOk, kClosed, kTimedOut };

// Reads exactly `size` bytes before `deadline`.
ReadOutcome read_exact(int fd, void* data, size_t size, Clock::time_point deadline) {
  auto p = static_cast<char*>(data);
  while (size > 0) {
    // The time left is worked out again on every pass. Each poll waits at most 60 s, so the value
    // fits in an int, and a poll that returns 0 loops back to check the deadline again.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ReadOutcome::kTimedOut;
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ReadOutcome::kClosed;
    if (r == 0) continue;
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // recv giving 0 means the peer closed the socket, for example because the helper crashed.
    if (n <= 0) return ReadOutcome::kClosed;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return ReadOutcome::kOk;
}

// The socket is closed before the wait, so a helper that is not killed sees the end of its input
// and returns. waitpid reaps the child so no zombie is left.
void end_helper_locked(bool kill_it) {
  if (g_sock >= 0) ::close(g_sock);
  g_sock = -1;
  if (g_pid > 0) {
    if (kill_it) ::kill(g_pid, SIGKILL);
    int status = 0;
    while (::waitpid(g_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  g_pid = -1;
  g_public_pid = -1;
}

Status start_helper_locked() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return make_error(std::string("socketpair: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so the child keeps only descriptors 0 and 1 from the
  // pair. Both are the same socket.
  posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  // The child starts with an empty signal mask, and SIGPIPE, SIGTERM and SIGINT at their default
  // actions, whatever this process set for them.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string exe = executable().string();
  std::string arg = kExtractHelperArg;
  char* argv[] = {exe.data(), arg.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    // posix_spawn returns its error number instead of setting errno.
    return make_error("cannot start " + exe + ": " + std::strerror(rc));
  }
  g_pid = pid;
  g_sock = sv[0];
  char hello[kHelloSize];
  if (read_exact(g_sock, hello, kHelloSize, Clock::now() + kHelloLimit) != ReadOutcome::kOk ||
      std::memcmp(hello, kHello, kHelloSize) != 0) {
    end_helper_locked(true);
    return make_error(exe + " did not answer as an extraction helper");
  }
  g_public_pid = pid;
  return {};
}

std::string stopped_text() {
  return "Could not extract text: the extractor stopped on this file (it may be damaged)";
}

std::string timed_out_text() {
  // The limit is rounded up to whole seconds: 120000 ms gives 120, and 1500 ms gives 2.
  return "Could not extract text: the extractor took longer than " +
         std::to_string((g_limit.count() + 999) / 1000) + " seconds (the file may be damaged)";
}

}  // namespace

Result<std::string> run_extract_job_in_process(ExtractJob job, int fd) {
  try {
    // Exceptions thrown by the parsers become error results, so in-process parsing does not unwind
    // the caller.
    return job == ExtractJob::kPdf ? pdf_text_of_file(fd) : docx_text_of_file(fd);
  } catch (const std::exception& e) {
    return make_error(std::string("Could not extract text: ") + e.what());
  }
}

Result<std::string> run_extract_job_in_process(ExtractJob job, const fs::path& path) {
  auto file = open_regular_file(path);
  if (!file) return std::move(file).take_error();
  return run_extract_job_in_process(job, file->fd.get());
}

Result<std::string> run_extract_job(ExtractJob job, const fs::path& path) {
  auto file = open_regular_file(path);
  if (!file) return std::move(file).take_error();
  return run_extract_job(job, file->fd.get());
}

void set_extract_helper_executable(const fs::path& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Changing the executable ends a running helper. Clearing g_next_start lets the next job try a
  // start at once, even after a failed one.
  if (path != executable()) end_helper_locked(true);
  executable() = path;
  g_next_start = {};
}

void set_extract_time_limit(std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_limit = limit;
}

void set_extract_helper_retry_gap(std::chrono::milliseconds gap) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_retry_gap = gap;
}

void stop_extract_helper() {
  std::lock_guard<std::mutex> lock(g_mutex);
  end_helper_locked(true);
}

int extract_helper_pid() { return g_public_pid.load(); }

Result<std::string> run_extract_job(ExtractJob job, int fd) {
  std::unique_lock<std::mutex> lock(g_mutex);

  // A helper that died while idle is only noticed when the request fails to
  // go out: start a fresh one and send once more.
  for (int attempt = 0;; ++attempt) {
    // After a failed start this stays false until the retry gap has passed.
    if (g_pid < 0 && Clock::now() >= g_next_start) {
      auto started = start_helper_locked();
      if (!started) {
        g_next_start = Clock::now() + g_retry_gap;
        if (!g_start_failure_logged) {
          g_start_failure_logged = true;
          log_line("[indexer] ", "extraction helper unavailable (" + started.error() +
                                     "); documents are parsed in this process until it can be started");
        }
      }
    }
    if (g_pid < 0) {
      // The lock is released before parsing here, so other callers are not held up behind a parse
      // in this process.
      lock.unlock();
      return run_extract_job_in_process(job, fd);
    }
    if (send_job(g_sock, job, fd)) break;
    end_helper_locked(true);
    if (attempt > 0) return make_error(stopped_text());
  }

  // One deadline covers all three reads of the reply.
  auto deadline = Clock::now() + g_limit;
  unsigned char ok = 0;
  uint64_t size = 0;
  auto r = read_exact(g_sock, &ok, 1, deadline);
  if (r == ReadOutcome::kOk) r = read_exact(g_sock, &size, sizeof size, deadline);
  std::string body;
  if (r == ReadOutcome::kOk) {
    body.resize(size);
    r = read_exact(g_sock, body.data(), size, deadline);
  }
  // A stuck or crashed helper is killed in either case. The next job starts a fresh one.
  if (r == ReadOutcome::kTimedOut) {
    end_helper_locked(true);
    return make_error(timed_out_text());
  }
  if (r == ReadOutcome::kClosed) {
    end_helper_locked(true);
    return make_error(stopped_text());
  }
  if (ok == 1) return body;
  // When the ok byte is not 1, the body holds the helper's error message.
  return make_error(body);
}

bool is_extract_helper_invocation(int argc, char** argv) {
  // Matches only a process started with exactly one argument, and that argument equal to
  // kExtractHelperArg.
  return argc == 2 && std::strcmp(argv[1], kExtractHelperArg) == 0;
}

int run_extract_helper() {
  // A helper stuck on a document must not outlive the process that started
  // it. The parent waits for the greeting before it sends a job, so a
  // parent that died before this line leaves only a closed socket, which
  // ends the loop below.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::signal(SIGPIPE, SIG_IGN);
  ::close_range(3, ~0U, 0);
  // The greeting goes out before any job is read. The parent waits up to kHelloLimit for it.
  if (!write_all(1, kHello, kHelloSize)) return 1;
  for (;;) {
    unsigned char job = 0;
    FileDescriptor document;
    JobOutcome got = receive_job(0, job, document);
    if (got == JobOutcome::kEnd) return 0;
    if (got == JobOutcome::kBroken) return 1;
    // The descriptor is the document: a parser never opens a path here.
    auto result = document.get() < 0 ? Result<std::string>(make_error("Could not extract text: no file was handed over"))
                                     : run_extract_job_in_process(static_cast<ExtractJob>(job), document.get());
    const std::string& body = result ? result.value() : result.error();
    unsigned char ok = result ? 1 : 0;
    uint64_t size = body.size();
    // Each reply is the ok byte, the length in this machine's byte order, and the body. A failed
    // write means the parent is gone, so the helper exits.
    if (!write_all(1, &ok, 1) || !write_all(1, &size, sizeof size) || !write_all(1, body.data(), body.size()))
      return 1;
  }
}

}  // namespace morvex
