// The maker's web API: one function per request. Each request goes to the
// API base followed by its fixed path, joined as they stand, through a new
// HTTP client. Replies are handed back whole; callers decide what counts.
#pragma once

#include <string>
#include <string_view>

#include "platform/http_client.h"
#include "util/result.h"

namespace morvex {

// The browser's sign-in page for a state value (percent-encoded).
std::string sign_in_url(std::string_view api_base, std::string_view state);

// POST /api/auth/desktop/exchange with {"code","state"}; no Authorization.
Result<HttpResponse> exchange_code(std::string_view api_base, std::string_view code,
                                   std::string_view state);

// POST /api/desktop/device with {"app_version","device_id","platform"}.
Result<HttpResponse> register_device(std::string_view api_base, std::string_view token,
                                     std::string_view device_id);

// POST /api/desktop/sync/push with a ready JSON body.
Result<HttpResponse> push_file_list(std::string_view api_base, std::string_view token,
                                    std::string json_body);

// GET /api/desktop/sync/pull?device_id=..&since=..
Result<HttpResponse> pull_documents(std::string_view api_base, std::string_view token,
                                    std::string_view device_id, std::string_view since);

// POST /api/desktop/sync/delete with {"document_id","keep_cloud":true}.
Result<HttpResponse> send_delete_notice(std::string_view api_base, std::string_view token,
                                        std::string_view document_id);

// GET /api/desktop/updates/<os>/<arch>/<version>; no Authorization.
std::string update_url(std::string_view api_base, std::string_view version);
Result<HttpResponse> fetch_update_info(std::string_view api_base, std::string_view version);

// POST /api/onboarding with a ready JSON body.
Result<HttpResponse> post_onboarding(std::string_view api_base, std::string_view token,
                                     std::string json_body);

// application/x-www-form-urlencoded form of one value ("a b&c" -> "a+b%26c").
std::string form_urlencode(std::string_view value);

// A JSON reader's failure text without the input it had read: a cut reply
// may hold part of a token.
std::string json_error_text(const std::exception& error);

}  // namespace morvex
