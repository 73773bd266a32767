// Containment of the outside document parsers (Poppler, libzip): PDF and
// DOCX files are parsed in a helper process, our own executable started
// with a hidden argument, so a damaged document that crashes or hangs a
// parser costs that file an error message and never the calling process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "util/result.h"

namespace morvex {

enum class ExtractJob : uint8_t { kPdf = 'P', kDocx = 'D' };

// Runs the job in the helper process (started on first use, restarted after
// a crash or a time-out) on `fd`, a regular file opened for reading, which
// the helper is handed: it never opens a vault path itself. When no helper
// can be started the job runs in this process instead (logged once), and a
// start is tried again after the retry gap. The helper dies with the thread
// that started it.
Result<std::string> run_extract_job(ExtractJob job, int fd);
Result<std::string> run_extract_job_in_process(ExtractJob job, int fd);
// The same on a path, opened with open_regular_file (see file_read.h).
Result<std::string> run_extract_job(ExtractJob job, const std::filesystem::path& path);
Result<std::string> run_extract_job_in_process(ExtractJob job, const std::filesystem::path& path);

// The executable to start as the helper; by default this process's own.
// Programs that are not morvex-desktop (tests, benchmarks) point it there.
void set_extract_helper_executable(const std::filesystem::path& executable);
// How long one document may take before its helper is killed.
void set_extract_time_limit(std::chrono::milliseconds limit);
// How long after a failed start the next start is tried.
void set_extract_helper_retry_gap(std::chrono::milliseconds gap);
// Ends the helper process, if one runs (it is started again when needed).
void stop_extract_helper();
// Process id of the running helper, or -1.
int extract_helper_pid();

inline constexpr const char* kExtractHelperArg = "--extract-helper";

// True when the process was started as the helper; main() then calls
// run_extract_helper() before anything else.
bool is_extract_helper_invocation(int argc, char** argv);
// Serves jobs on standard input and output until standard input ends.
int run_extract_helper();

}  // namespace morvex
