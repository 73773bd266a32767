// The one entry point of the HTTP module (see platform/http_module.h).
#include "platform/linux/curl_http.h"

extern "C" __attribute__((visibility("default"))) const morvex::HttpFunctions* morvex_http_functions() {
  return morvex::curl_http_functions();
}
