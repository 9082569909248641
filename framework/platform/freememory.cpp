/*
 * Gives free heap memory back to the system with malloc_trim after large input, and a shared
 * atomic flag lets only one such trim run at a time.
 */
#include "framework/platform/freememory.h"

#include <malloc.h>

#include <atomic>

namespace kovira {

void ReturnFreeMemoryAfter(std::size_t AInputBytes) {
  if (AInputBytes < kReturnMemoryAfterBytes) return;
  static std::atomic<bool> running{false};
  if (running.exchange(true, std::memory_order_acquire)) return;
  ::malloc_trim(0);
  running.store(false, std::memory_order_release);
}

}  // namespace kovira
