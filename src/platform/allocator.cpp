#include "platform/allocator.h"

#include <malloc.h>

namespace qv::platform {

void tune_allocator_for_pictures() {
  constexpr int kBytes = 256 << 20;
  mallopt(M_MMAP_THRESHOLD, kBytes);
  mallopt(M_TRIM_THRESHOLD, kBytes);
}

void hand_back_free_memory() { malloc_trim(0); }

}  // namespace qv::platform
