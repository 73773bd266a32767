// Sign-in, sign-out and the account switch, the vault-folder and file
// commands, and the commands that call the maker's web API.
#pragma once

#include <string>

#include "util/result.h"

namespace morvex {

class App;
class CommandTable;
struct AppState;

// The deep-link task: completes a sign-in from one callback URL and tells
// the page with "desktop-auth-complete" or "desktop-auth-error".
void handle_auth_callback(App& app, const std::string& url);

// Makes the user's database the active one of every holder, then scans and
// watches the user's vault folder. Fails with the database's open error.
Status activate_user(AppState& state, const std::string& user_id);
// Makes meta.db the active database of every holder; no vault folder.
void deactivate_user(AppState& state);

// start_login
void register_account_commands(CommandTable& table);
// pick_vault_folder, add_files_from_picker, delete_file, open_external_url
void register_vault_commands(CommandTable& table);
// cloud_sync_now, cloud_pull_now, check_for_updates, submit_desktop_onboarding
void register_cloud_commands(CommandTable& table);

}  // namespace morvex
