// Process-wide tuning of the C allocator for a program that decodes large pictures.
#pragma once

namespace qv::platform {

// Keeps blocks up to 256 MiB on the heap and lets up to 256 MiB of freed memory stay there.
// A decoded photo is tens of megabytes; left to the defaults, glibc maps each one afresh and
// unmaps it when freed, so every picture pays first-touch page faults on its whole buffer (about
// a third of an import's time). Call once, before any thread starts.
void tune_allocator_for_pictures();

}  // namespace qv::platform
