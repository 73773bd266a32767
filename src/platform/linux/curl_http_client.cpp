// HTTP through libcurl: one easy handle per client, TLS verified, redirects
// followed within http(s), and a time limit on every request.
#include <curl/curl.h>

#include <strings.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/linux/curl_http.h"

namespace morvex {
namespace {

// A reply larger than this is not something the maker's API sends; reading
// on would only fill memory.
constexpr size_t kMaxBodyBytes = 32u * 1024u * 1024u;

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string body;
  bool too_large = false;
  // The header block of the latest reply: whole, and whether curl follows it.
  long header_status = 0;
  bool headers_complete = false;
  bool has_location = false;
  std::vector<std::pair<std::string, std::string>> headers;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->body.size() + n > kMaxBodyBytes) {
    t->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  t->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->headers_complete = false;
    t->has_location = false;
    t->headers.clear();
    auto space = line.find(' ');
    long status = 0;
    if (space != std::string_view::npos) {
      std::string_view digits = line.substr(space + 1, 3);
      std::from_chars(digits.data(), digits.data() + digits.size(), status);
    }
    t->header_status = status;
  } else if (line == "\r\n" || line == "\n") {
    t->headers_complete = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    if (name.size() == 8 && strncasecmp(name.data(), "location", 8) == 0) t->has_location = true;
    t->headers.emplace_back(std::string(name), std::string(value));
  }
  return n;
}

bool is_followed_redirect(const Transfer& t, bool following) {
  if (!following) return false;
  switch (t.header_status) {
    case 301: case 302: case 303: case 307: case 308: return t.has_location;
    default: return false;
  }
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(const HttpLimits& limits) : limits_(limits) {}

  Result<HttpResponse> send(const HttpRequest& request) override {
    ensure_curl_global();
    CURL* curl = curl_easy_init();
    if (!curl) return make_error("could not create an HTTP client");
    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';
    Transfer transfer;
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    // No "Expect: 100-continue" round trip before a body.
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.count()));
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    if (request.method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
      if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      const std::string& body = request.body ? *request.body : empty_;
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    }

    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    std::string error_text;
    if (rc != CURLE_OK) {
      error_text = transfer.too_large ? "response body too large"
                   : errbuf[0]       ? std::string(errbuf)
                                     : std::string(curl_easy_strerror(rc));
    }
    if (rc == CURLE_OK) {
      return HttpResponse{status, std::move(transfer.headers), std::move(transfer.body), std::nullopt};
    }
    // The status arrived and the failure came while reading the body.
    if (transfer.headers_complete && transfer.header_status > 0 &&
        !is_followed_redirect(transfer, request.follow_redirects)) {
      return HttpResponse{transfer.header_status, std::move(transfer.headers), std::move(transfer.body),
                          std::move(error_text)};
    }
    return make_error(std::move(error_text));
  }

 private:
  HttpLimits limits_;
  const std::string empty_;
};

}  // namespace

std::unique_ptr<HttpClient> new_curl_http_client(const HttpLimits& limits) {
  return std::make_unique<CurlHttpClient>(limits);
}

}  // namespace morvex
