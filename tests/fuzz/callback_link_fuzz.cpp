// libFuzzer target for the reader of login links: any text, read as either kind of link, gives
// a code and a state that are both present, or one of the link's failure texts; never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloud/callback_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto kind : {qv::cloud::CallbackKind::kEmail, qv::cloud::CallbackKind::kWechat}) {
    auto link = qv::cloud::read_callback_link(text, kind);
    if (link && (link->code.empty() || link->state.empty())) __builtin_trap();
    if (!link && link.error().text().empty()) __builtin_trap();
  }
  return 0;
}
