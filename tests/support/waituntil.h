// The one way tests wait for a condition: polled, and always bounded.
#pragma once

#include <chrono>
#include <thread>

namespace kovira::testing {

// Polls APredicate every 20 ms until it is true or ATimeout has passed; answers the last result.
template <class Predicate>
bool WaitUntil(Predicate APredicate, std::chrono::milliseconds ATimeout) {
  const auto deadline = std::chrono::steady_clock::now() + ATimeout;
  while (!APredicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace kovira::testing
