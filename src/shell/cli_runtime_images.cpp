/*
 * Exposes two byte ranges linked into the program as string views, each built from its begin and
 * end symbols, so the images are not copied.
 */
#include "shell/cli_runtime_images.h"

extern "C" {
extern const char qv_cli_launcher_image_begin[];
extern const char qv_cli_launcher_image_end[];
extern const char qv_cli_registry_image_begin[];
extern const char qv_cli_registry_image_end[];
}

namespace qv::shell {

std::string_view cli_launcher_image() {
  return {qv_cli_launcher_image_begin, qv_cli_launcher_image_end};
}

std::string_view cli_registry_image() {
  return {qv_cli_registry_image_begin, qv_cli_registry_image_end};
}

}  // namespace qv::shell
