// Browser sign-in: the state value and the sign-in page, and what one
// callback deep link comes to (the checks, the code exchange, the stored
// session). Switching databases and telling the window is the desktop's.
#pragma once

#include <string>
#include <string_view>

#include "auth/session.h"
#include "platform/http_client.h"
#include "util/result.h"

namespace morvex {

struct SignInStart {
  std::string state;  // a new random UUID, now the pending state
  std::string url;    // the maker's sign-in page for it
};

// Makes a state value, keeps it as the pending sign-in state (in memory and
// in `desktop_auth_state`) and gives the page to open.
SignInStart begin_sign_in(AuthState& auth);

struct CallbackOutcome {
  enum class Kind {
    kIgnored,   // not a sign-in callback of this application: no event
    kFailed,    // "desktop-auth-error" with `message`
    kSignedIn,  // the session is stored; `session` is a copy
  };
  Kind kind = Kind::kIgnored;
  std::string message;
  Session session;
};

// Checks one callback URL against the pending state, exchanges its code at
// the maker's API, then clears the pending state and stores the session.
// No text of the outcome ever carries a token.
CallbackOutcome complete_sign_in(AuthState& auth, std::string_view url);

// The session of an exchange reply, or the message of the failure.
Result<Session> read_exchange_reply(const HttpResponse& reply);

}  // namespace morvex
