// The script both hosts put in front of the program's pages: window.__QV__ with invoke(name,
// args), listen(event, handler), emit, emitTo, convertFileSrc and the web view's label. In the
// window shell it talks to a WebKit message handler; in the test host (no message handler) to
// HTTP calls and an event WebSocket, with the per-run token taken from the page address.
#pragma once

#include <string>
#include <string_view>

namespace qv::shell {

std::string_view bridge_script();

// The line both hosts put before bridge_script(): whether this program is a development build,
// which the bridge hands to the pages as window.__QV__.development.
std::string bridge_flavour(bool development);

// The window shell's reply to a command that answers bytes: this mark, then the bytes in base64.
// No JSON text starts with it; the bridge script turns such a reply back into an ArrayBuffer.
inline constexpr std::string_view kBytesReplyMark = "bytes:";

}  // namespace qv::shell
