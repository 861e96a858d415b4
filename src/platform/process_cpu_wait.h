// A child's run for a short check on a machine that may be busy.
#pragma once

#include "platform/process.h"

namespace qv::platform {

// run_process() with no input, except that the time the child waited for a CPU is left out of
// `limits.timeout`: a busy machine slows a short check down without failing it, while a child
// that sleeps, blocks or spins still meets the bound. Wall time when the kernel keeps no such
// figure (/proc/<pid>/schedstat).
Result<RunOutput> run_process_excluding_cpu_wait(const ProcessOptions& options,
                                                 const RunLimits& limits);

}  // namespace qv::platform
