// Scales on a pseudo-terminal: answers each weighing request of the program as the test tells it to.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/pseudoterminal.h"

namespace kovira::testing {

class TScalesSimulator {
 public:
  enum class TProtocol {
    spDigiDS,  // request 05
    spVTA16,   // request 00 00 03
  };
  // The bytes that answer the request numbered ANumber (from 1); empty text stays silent.
  using TAnswer = std::function<std::string(int ANumber)>;

  // Starts answering on ALine, which must outlive the simulator and stay plugged while it runs. Each
  // answer goes out AAnswerDelayMs after its request.
  TScalesSimulator(TPseudoTerminal& ALine, TProtocol AProtocol, TAnswer AAnswer, int AAnswerDelayMs = 0);
  ~TScalesSimulator();  // stops
  TScalesSimulator(const TScalesSimulator&) = delete;
  TScalesSimulator& operator=(const TScalesSimulator&) = delete;

  int Requests() const { return FRequests; }
  // Requests that came before the previous request was answered: two exchanges mixed on the line.
  int Overlaps() const { return FOverlaps; }
  // Bytes that were no request of the protocol.
  std::string Unexpected();

  // Request texts of the two protocols.
  static std::string RequestOf(TProtocol AProtocol);

 private:
  void Run();

  TPseudoTerminal& FLine;
  const std::string FRequest;
  const TAnswer FAnswer;
  const int FDelayMs;
  std::atomic<bool> FStop{false};
  std::atomic<int> FRequests{0};
  std::atomic<int> FOverlaps{0};
  std::mutex FLock;  // guards FUnexpected
  std::string FUnexpected;
  std::thread FThread;
};

}  // namespace kovira::testing
