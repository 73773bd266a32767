// Downloads through libcurl into a temporary file that is renamed when
// the transfer is complete.
#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/linux/curl_http.h"

namespace morvex {
namespace {

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  FILE* file = nullptr;
  int write_errno = 0;
};

size_t write_to_file(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (std::fwrite(data, 1, n, sink->file) != n) {
    sink->write_errno = errno ? errno : EIO;
    return 0;
  }
  return n;
}

}  // namespace

Status curl_download_file(const std::string& url, const std::filesystem::path& dest, const DownloadLimits& limits) {
  curl_init_once();
  std::string temp_name = (dest.parent_path() / ("." + dest.filename().string() + ".XXXXXX.part")).string();
  int fd = mkstemps(temp_name.data(), 5);
  if (fd < 0) return make_error("cannot create a file in " + dest.parent_path().string() + ": " + std::strerror(errno));
  Sink sink;
  sink.file = fdopen(fd, "wb");
  if (sink.file == nullptr) {
    ::close(fd);
    std::remove(temp_name.c_str());
    return make_error("cannot write " + temp_name + ": " + std::strerror(errno));
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  char curl_error[CURL_ERROR_SIZE] = {0};
  CURLcode rc = CURLE_FAILED_INIT;
  long status = 0;
  if (curl) {
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
    // The hub sends large files on to its storage; never to plain HTTP.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "morvex-desktop");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_error);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_to_file);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  }

  std::string failure;
  if (rc != CURLE_OK) {
    if (sink.write_errno != 0) {
      failure = "cannot write " + temp_name + ": " + std::strerror(sink.write_errno);
    } else {
      failure = "could not download " + url + ": " + (curl_error[0] ? curl_error : curl_easy_strerror(rc));
    }
  } else if (status != 200) {
    failure = "could not download " + url + ": the hub answered HTTP " + std::to_string(status);
  }
  if (failure.empty() && (std::fflush(sink.file) != 0 || fsync(fileno(sink.file)) != 0)) {
    failure = "cannot write " + temp_name + ": " + std::strerror(errno);
  }
  if (std::fclose(sink.file) != 0 && failure.empty()) {
    failure = "cannot write " + temp_name + ": " + std::strerror(errno);
  }
  if (failure.empty() && std::rename(temp_name.c_str(), dest.c_str()) != 0) {
    failure = "cannot rename " + temp_name + " to " + dest.string() + ": " + std::strerror(errno);
  }
  if (!failure.empty()) {
    std::remove(temp_name.c_str());
    return make_error(std::move(failure));
  }
  return {};
}

}  // namespace morvex
