// Which window may call which plug-in command ("plugin:<plug-in>|<command>"). The table is
// fixed when the program is built; the program's own commands are not looked up here.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qv::shell {

// "*" stands for any run of characters; everything else matches itself.
bool label_pattern_matches(std::string_view pattern, std::string_view label);

struct AclGrant {
  std::string capability;
  std::vector<std::string> labels;  // web-view label patterns
};

class CommandAcl {
 public:
  // The resolved tables of the two capabilities: "main-window" and "screenshot-windows".
  static CommandAcl resolved();

  // Whether a call of `command` (its full name) from the web view labelled `label` is allowed.
  // Calls from anything but the program's own pages are never allowed.
  bool allows(std::string_view command, std::string_view label, bool from_app_origin) const;

  const std::map<std::string, std::vector<AclGrant>, std::less<>>& allowed() const {
    return allowed_;
  }

 private:
  std::map<std::string, std::vector<AclGrant>, std::less<>> allowed_;
};

// "Command plugin:dialog|open not allowed by ACL"
std::string acl_refusal_text(std::string_view command);

}  // namespace qv::shell
