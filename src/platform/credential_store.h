// The operating system's store for secrets (Secret Service on Linux,
// Credential Manager on Windows). One entry is named by service and account;
// its secret is text.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "util/result.h"

namespace morvex {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The entry's secret; no value when there is no such entry. Fails when
  // the store cannot be reached or refuses to answer.
  virtual Result<std::optional<std::string>> read_secret(const std::string& service,
                                                         const std::string& account) = 0;

  // Creates or replaces the entry. Fails when the store refuses the write.
  virtual Status write_secret(const std::string& service, const std::string& account,
                              const std::string& secret) = 0;

  // Removes the entry; answers whether there was one to remove.
  virtual Result<bool> delete_secret(const std::string& service, const std::string& account) = 0;
};

// The store of this platform. Every call fails when the platform has none
// reachable (Linux without a Secret Service on the session bus).
std::unique_ptr<CredentialStore> make_platform_credential_store();

// The process-wide store, made on first use; tests may replace it before
// anything else reads it. Tests that run side by side on one keyring should
// each use entries of their own (tests/core/platform_doubles.h renames the
// service) rather than the desktop's real entry.
std::shared_ptr<CredentialStore> credential_store();
void set_credential_store(std::shared_ptr<CredentialStore> store);

}  // namespace morvex
