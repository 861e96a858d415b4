#include "platform/allocator.h"

#include <malloc.h>

namespace qv::platform {

void tune_allocator_for_pictures() {
  constexpr int kBytes = 256 << 20;
  mallopt(M_MMAP_THRESHOLD, kBytes);
  mallopt(M_TRIM_THRESHOLD, kBytes);
}

void hand_back_free_memory() { malloc_trim(0); }

void return_free_memory(std::size_t bytes) {
  constexpr std::size_t kLargeReply = 4u << 20;
  if (bytes >= kLargeReply) hand_back_free_memory();
}

}  // namespace qv::platform
