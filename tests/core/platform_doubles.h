// Stand-ins for the desktop's launchers, which would otherwise start real
// programs from the tests, and a credential store for cases that need a
// store refusing or failing in a set way.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/app_launcher.h"
#include "platform/credential_store.h"
#include "platform/url_opener.h"

namespace morvex::test {

class RecordingUrlOpener final : public UrlOpener {
 public:
  Status open_url(const std::string& url) override {
    urls.push_back(url);
    return {};
  }
  std::vector<std::string> urls;
};

// Answers `outcome` (by default: not installed) and records each name.
class RecordingAppLauncher final : public AppLauncher {
 public:
  Result<AppLaunch> launch_app(const std::string& name) override {
    names.push_back(name);
    return outcome;
  }
  std::vector<std::string> names;
  Result<AppLaunch> outcome = AppLaunch::kNotInstalled;
};

// Forwards to a real store under a service name of its own, so tests that
// run at the same time on one keyring do not share entries.
class RenamedServiceStore final : public CredentialStore {
 public:
  RenamedServiceStore(std::shared_ptr<CredentialStore> real, std::string suffix)
      : real_(std::move(real)), suffix_(std::move(suffix)) {}

  Result<std::optional<std::string>> read_secret(const std::string& service,
                                                 const std::string& account) override {
    return real_->read_secret(service + suffix_, account);
  }
  Status write_secret(const std::string& service, const std::string& account,
                      const std::string& secret) override {
    return real_->write_secret(service + suffix_, account, secret);
  }
  Result<bool> delete_secret(const std::string& service, const std::string& account) override {
    return real_->delete_secret(service + suffix_, account);
  }

 private:
  std::shared_ptr<CredentialStore> real_;
  std::string suffix_;
};

}  // namespace morvex::test
