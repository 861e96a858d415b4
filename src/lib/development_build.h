// Whether this program is a development build. The core is compiled once; each program links one
// of the two flavour libraries (qv_flavor_release, qv_flavor_dev), which define this function.
#pragma once

#include "support/app_error.h"

namespace qv::lib {

// True only in programs linked with qv_flavor_dev (quorvelle_desktop_dev, qv-test-host-dev, the
// test programs); the shipped program answers false.
bool development_build();

// The gates of the preview agent modes: each gated command calls its feature's gate first. In a
// release build they fail with the feature's text; in a development build they pass.
Result<void> local_agent_dev_gate();  // script agent
Result<void> agent_ds_dev_gate();     // Virid OD chat, planning and the other card purposes
Result<void> agent_z_dev_gate();      // Agent Z and Agent G terminals

}  // namespace qv::lib
