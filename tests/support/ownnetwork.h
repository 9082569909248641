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

 private:
  std::vector<int> FSockets;
  std::string FFailure;
  int FQueries = 0;
};

// Runs AScenario in a network of its own (RunInOwnNetwork) whose name servers never answer
// (TSilentNameServers), with the resolver's options set to wait as long as it ever does meanwhile (for
// the processes AScenario starts, and for this one unless it has looked a name up before). Answers why it
// could not, or an empty text when it ran.
std::string RunWithSilentNameServers(const std::function<void(TSilentNameServers&)>& AScenario);

}  // namespace kovira::testing
