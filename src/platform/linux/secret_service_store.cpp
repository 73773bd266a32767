// Credential store over the freedesktop Secret Service (gnome-keyring,
// KWallet) through libsecret. The session bus is found the usual way; with
// no Secret Service on it every call fails with libsecret's text.
#include <libsecret/secret.h>

#include <mutex>

#include "platform/credential_store.h"

namespace morvex {
namespace {

// Matched on attributes only, so entries written by other tools with the
// same service and account (secret-tool) are found too.
const SecretSchema* entry_schema() {
  static const SecretSchema schema = {
      "io.morvex.desktop.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

Error take_gerror(GError* error, const char* fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  return make_error(std::move(text));
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read_secret(const std::string& service,
                                                 const std::string& account) override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(entry_schema(), nullptr, &error, "service",
                                                service.c_str(), "account", account.c_str(),
                                                nullptr);
    if (error != nullptr) return take_gerror(error, "The credential store could not be read");
    if (secret == nullptr) return std::optional<std::string>();
    std::optional<std::string> text(secret);
    secret_password_free(secret);  // wipes the copy libsecret made
    return text;
  }

  Status write_secret(const std::string& service, const std::string& account,
                      const std::string& secret) override {
    GError* error = nullptr;
    const std::string label = account + "." + service;
    gboolean stored = secret_password_store_sync(
        entry_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
        "service", service.c_str(), "account", account.c_str(), nullptr);
    if (!stored || error != nullptr) {
      return take_gerror(error, "The credential store refused the entry");
    }
    return {};
  }

  Result<bool> delete_secret(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(entry_schema(), nullptr, &error, "service",
                                                  service.c_str(), "account", account.c_str(),
                                                  nullptr);
    if (error != nullptr) return take_gerror(error, "The credential store could not be changed");
    return removed != FALSE;
  }
};

std::mutex store_mutex;
std::shared_ptr<CredentialStore> process_store;  // guarded by store_mutex

}  // namespace

std::unique_ptr<CredentialStore> make_platform_credential_store() {
  return std::make_unique<SecretServiceStore>();
}

std::shared_ptr<CredentialStore> credential_store() {
  std::lock_guard<std::mutex> lock(store_mutex);
  if (!process_store) process_store = make_platform_credential_store();
  return process_store;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard<std::mutex> lock(store_mutex);
  process_store = std::move(store);
}

}  // namespace morvex
