#include "platform/linux/curl_http.h"

namespace morvex {
namespace {

constexpr HttpFunctions kFunctions{new_curl_http_client, curl_download_file};

// Linked into a program, the implementation is used in place of the module.
const bool kRegistered = [] {
  use_linked_http(&kFunctions);
  return true;
}();

}  // namespace

const HttpFunctions* curl_http_functions() { return &kFunctions; }

}  // namespace morvex
