#include "tests/support/scalessimulator.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace kovira::testing {

std::string TScalesSimulator::RequestOf(TProtocol AProtocol) {
  return AProtocol == TProtocol::spDigiDS ? std::string(1, '\x05') : std::string("\x00\x00\x03", 3);
}

TScalesSimulator::TScalesSimulator(TPseudoTerminal& ALine, TProtocol AProtocol, TAnswer AAnswer,
                                   int AAnswerDelayMs)
    : FLine(ALine), FRequest(RequestOf(AProtocol)), FAnswer(std::move(AAnswer)), FDelayMs(AAnswerDelayMs) {
  FThread = std::thread([this] { Run(); });
}

TScalesSimulator::~TScalesSimulator() {
  FStop = true;
  FThread.join();
}

std::string TScalesSimulator::Unexpected() {
  std::lock_guard<std::mutex> guard(FLock);
  return FUnexpected;
}

void TScalesSimulator::Run() {
  std::string pending;
  while (!FStop) {
    pending += FLine.ReadSome(20);
    // Drop what cannot begin a request, keep a request's beginning until the rest comes.
    while (!pending.empty() && pending.compare(0, std::min(pending.size(), FRequest.size()), FRequest, 0,
                                               std::min(pending.size(), FRequest.size())) != 0) {
      std::lock_guard<std::mutex> guard(FLock);
      FUnexpected += pending[0];
      pending.erase(0, 1);
    }
    if (pending.size() < FRequest.size()) continue;
    pending.erase(0, FRequest.size());
    int number = ++FRequests;
    if (FDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(FDelayMs));
    // Anything that came while this request waited for its answer was sent by an exchange that did not
    // wait for this one to end.
    pending += FLine.ReadSome(0);
    if (!pending.empty()) ++FOverlaps;
    std::string answer = FAnswer(number);
    if (!answer.empty()) FLine.Write(answer);
  }
}

}  // namespace kovira::testing
