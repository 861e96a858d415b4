// Process-wide tuning of the C allocator for a program that decodes large pictures.
#pragma once

#include <cstddef>

namespace qv::platform {

// Keeps blocks up to 256 MiB on the heap and lets up to 256 MiB of freed memory stay there.
// A decoded photo is tens of megabytes; left to the defaults, glibc maps each one afresh and
// unmaps it when freed, so every picture pays first-touch page faults on its whole buffer (about
// a third of an import's time). Call once, before any thread starts.
void tune_allocator_for_pictures();

// Gives the free memory of every allocator arena back to the system. Worth it after work that
// many threads did with large blocks (a parallel import), whose arenas would otherwise keep it.
void hand_back_free_memory();

// Call once a reply of `bytes` bytes (and what was built for it) has been freed: after a large
// one, the freed heap is handed back to the system, which the tuning above would otherwise keep
// (an unpaged library view leaves hundreds of megabytes behind). Small replies cost nothing.
void return_free_memory(std::size_t bytes);

}  // namespace qv::platform
