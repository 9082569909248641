// A network of the test's own: a thread moved into a network namespace of its own, with its loopback up,
// and there, if wanted, the system's name servers standing silent. Needs root; callers skip where the system
// refuses.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kovira::testing {

// Brings the loopback interface of the calling thread's network up or down.
bool SetLoopback(bool AUp);

// Runs AScenario on a thread of its own in a network namespace of its own, with its loopback up; false
// when the system allows none (not root). Processes that AScenario starts live in that network too.
bool RunInOwnNetwork(const std::function<void()>& AScenario);

// The name servers of the system's resolver configuration (/etc/resolv.conf, the first three; 127.0.0.1
// when it names none), taken over in the calling thread's own network (RunInOwnNetwork): each address is
// put on the loopback, and a UDP socket bound to its port 53 takes the queries and never answers. A name
// lookup there waits for the resolver's own time-outs, as it does in a shop whose link to its name servers
// is down.
class TSilentNameServers {
 public:
  TSilentNameServers();
  ~TSilentNameServers();
  TSilentNameServers(const TSilentNameServers&) = delete;
  TSilentNameServers& operator=(const TSilentNameServers&) = delete;

  // Empty when every name server was taken over; otherwise why not.
  const std::string& Failure() const { return FFailure; }
  // The queries that have arrived so far (read and dropped, never answered).
  int Queries();

  // Resolver options (for the environment variable RES_OPTIONS of a process) that make a lookup wait as
  // long as the resolver ever does: 30 s for each answer, five tries.
  static constexpr const char* kPatientResolver = "timeout:30 attempts:5";

 private:
  std::vector<int> FSockets;
  std::string FFailure;
  int FQueries = 0;
};

}  // namespace kovira::testing
