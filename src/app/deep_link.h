// The listener of "deep-link://new-url": one sign-in callback task per URL.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"

namespace morvex {

using DeepLinkTask = std::function<void(App& app, const std::string& url)>;

// The payload must be a JSON array of absolute URLs; anything else is
// ignored as a whole. Each URL, in its normalised form, starts `task` on
// the worker pool.
void on_deep_link(App& app, const std::string& payload, const DeepLinkTask& task);

// The normalised text of an absolute URL, or none.
std::optional<std::string> normalize_absolute_url(std::string_view text);

}  // namespace morvex
