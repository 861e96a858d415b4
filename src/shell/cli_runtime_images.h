// The bytes of the CLI launcher and its isolation library that the program carries (built from
// cli_runtime/ and embedded by the build).
#pragma once

#include <string_view>

namespace qv::shell {

std::string_view cli_launcher_image();
std::string_view cli_registry_image();

}  // namespace qv::shell
