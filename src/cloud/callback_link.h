// The login link that finishes a sign-in ("quorvelle://auth/callback?..." for the e-mail link,
// "quorvelle://wechat/callback?..." for WeChat): its shape, its error parameters, its code and
// state, and the texts of each kind. Pure: the link comes from outside, so its reader is
// fuzzed.
#pragma once

#include <string>
#include <string_view>

#include "support/app_error.h"

namespace qv::cloud {

enum class CallbackKind { kEmail, kWechat };

// The failure texts of one kind of link.
struct CallbackTexts {
  const char* host;
  const char* not_url;
  const char* foreign;
  const char* no_code;
  const char* no_state;
  const char* other_pending;
  const char* expired;
  const char* state_mismatch;
};
const CallbackTexts& callback_texts(CallbackKind kind);

struct CallbackLink {
  std::string code;
  std::string state;
};

// Query and fragment parameters are form-decoded; a query parameter wins over the fragment's.
// Cloud errors: not a URL, not this kind's "quorvelle://<host>/callback", the text an error
// parameter names, no code, no state.
Result<CallbackLink> read_callback_link(std::string_view url, CallbackKind kind);

}  // namespace qv::cloud
