// Whether the code under test runs instrumented by a sanitizer (the build says so, whatever the compiler
// calls it). Such a build keeps freed memory for itself and runs several times slower: tests that measure
// what a process gives back, or that scale their input to show an algorithm's growth, ask this.
#pragma once

namespace kovira::testing {

#if defined(KOVIRA_SANITIZED)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace kovira::testing
