/*
 * Refuses the preview agent modes outside development builds; one helper makes the choice, and
 * each gate supplies only its text.
 */
#include "lib/development_build.h"

namespace qv::lib {
namespace {

Result<void> gate(const char* closed_text) {
  if (development_build()) return {};
  return std::unexpected(AppError::other(closed_text));
}

}  // namespace

Result<void> local_agent_dev_gate() { return gate("本机 Agent 预览仅在开发构建中开放"); }

Result<void> agent_ds_dev_gate() { return gate("Virid OD 仅在开发构建中开放"); }

Result<void> agent_z_dev_gate() { return gate("Agent Z 仅在开发构建中开放"); }

}  // namespace qv::lib
