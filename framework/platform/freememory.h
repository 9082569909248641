// Memory that a large piece of work freed, given back to the system.
#pragma once

#include <cstddef>

namespace kovira {

// Input at least this large (a request body, a print job) is followed by a return of free memory.
constexpr std::size_t kReturnMemoryAfterBytes = 1u << 20;

// The allocator keeps what a thread freed in that thread's pools, where no other thread uses it and the
// process keeps its peak size for good: after work on AInputBytes of input (at least
// kReturnMemoryAfterBytes), the free parts of every pool go back to the system. Smaller input changes
// nothing. The return walks every pool, so a call while another is running returns at once.
void ReturnFreeMemoryAfter(std::size_t AInputBytes);

}  // namespace kovira
