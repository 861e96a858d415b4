// The commands the pages may name that this build deliberately does not serve: each answers
// "命令 <name> 暂不可用". Listing them, rather than leaving them out, lets a check tell a
// forgotten handler from a command that is not here yet.
#include <array>
#include <string_view>

#include "commands/register.h"

namespace qv::commands {
namespace {

// Every command has its handler now; the list stays for the next one that is declared first.
constexpr std::array<std::string_view, 0> kUnavailable{};

}  // namespace

std::span<const std::string_view> unavailable_commands() { return kUnavailable; }

Result<void> register_unavailable_commands(lib::Dispatcher& d) {
  for (auto name : kUnavailable) QV_TRY(d.add_unavailable(name));
  return {};
}

}  // namespace qv::commands
