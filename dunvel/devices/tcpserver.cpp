#include "dunvel/devices/tcpserver.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "framework/base/strutils.h"
#include "framework/logger.h"

namespace kovira::dunvel {

namespace {

// How long the loops wait before they look at their stop request again (a stop also wakes them).
constexpr int kPollMs = 500;
// Pause between attempts to listen on a port that could not be had.
constexpr int kListenRetryMs = 5000;

}  // namespace

TClientHandlerThread::TClientHandlerThread(TTcpServerThread& AServer,
                                           std::unique_ptr<TTcpConnection> AConnection)
    : FServer(AServer),
      FPeerAddress(AConnection->PeerIP() + ":" + std::to_string(AConnection->PeerPort())),
      FConnection(std::move(AConnection)) {}

TClientHandlerThread::~TClientHandlerThread() = default;

void TClientHandlerThread::Terminate() {
  TThread::Terminate();
  FWake.Wake();
}

bool TClientHandlerThread::IsActive() const { return FServer.IsActiveClient(this); }

void TClientHandlerThread::SendLine(const std::string& AText) { Send(AText, false); }

void TClientHandlerThread::SendCode(const std::string& ACode) { Send(ACode, true); }

void TClientHandlerThread::Send(const std::string& AText, bool AIsCode) {
  TMutexLock guard(FSendLock);
  if (Terminated()) return;
  const std::string line = AText + "\r\n";
  if (AIsCode) {
    // Counted before the write: a code whose write fails is as undelivered as one the peer never acked.
    const uint64_t acknowledged = FConnection->BytesAcknowledged();
    while (!FUnacknowledged.empty() && FUnacknowledged.front().End <= acknowledged)
      FUnacknowledged.pop_front();
    if (FUnacknowledged.size() >= kMaxUnacknowledged) {
      FForgottenEnd = FUnacknowledged.front().End;
      FUnacknowledged.pop_front();
    }
    FUnacknowledged.push_back({FBytesSent + line.size(), AText});
  }
  try {
    FConnection->SendAll(line, kSendTimeoutMs);
    FBytesSent += line.size();
  } catch (const std::exception& e) {
    FServer.LogForClient(llWarn, Format("Error sending data to client %s: %s. Terminating client thread.",
                                        FPeerAddress, std::string(e.what())));
    Terminate();
  }
}

void TClientHandlerThread::ReportUndelivered() {
  std::deque<TSentCode> sent;
  uint64_t forgottenEnd;
  {
    TMutexLock guard(FSendLock);
    sent.swap(FUnacknowledged);
    forgottenEnd = FForgottenEnd;
  }
  if (sent.empty()) return;
  // A peer that closed, or a stop, may still have acknowledgements on their way; a failed connection has
  // none to come.
  bool final = false;
  uint64_t acknowledged = FConnection->BytesAcknowledged(&final);
  const auto deadline = TClock::now() + std::chrono::milliseconds(kLastAcknowledgementMs);
  while (acknowledged < sent.back().End && !final && TClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    acknowledged = FConnection->BytesAcknowledged(&final);
  }
  std::string codes;
  int count = 0;
  for (const TSentCode& code : sent) {
    if (code.End <= acknowledged) continue;
    if (count++ > 0) codes += ' ';
    codes += code.Code;
  }
  if (count == 0) return;
  const char* earlier = forgottenEnd > acknowledged ? " and earlier ones" : "";
  // A line a client can provoke (connect, claim, leave, over and over): within the clients' budget.
  FServer.LogForClient(
      llWarn,
      Format("Scanner %s: %d codes%s sent to client %s were not delivered (the connection was lost): %s",
             FServer.ScannerName(), count, earlier, FPeerAddress, LogInput(codes)));
}

TClientLines::TResult TClientLines::Next(std::string* ALine) {
  std::size_t end = FReceived.find("\r\n");
  if (end != std::string::npos) {
    // Whether a long line came in one read with its line end or piece by piece, it is refused alike.
    if (end > kMaxLineLength) return lrTooLong;
    ALine->assign(FReceived, 0, end);
    FReceived.erase(0, end + 2);
    return lrLine;
  }
  // A CR at the end may be the first half of the line end of a line of exactly the limit.
  const std::size_t pending = FReceived.size() - (!FReceived.empty() && FReceived.back() == '\r' ? 1 : 0);
  return pending > kMaxLineLength ? lrTooLong : lrNeedMore;
}

TClientCommand ReadClientCommand(const std::string& ALine) {
  const std::string line = Trim(ALine);
  if (line.empty()) return TClientCommand::ccEnd;
  return SameText(line, "act") ? TClientCommand::ccClaim : TClientCommand::ccIgnore;
}

bool TClientHandlerThread::ReadLine(std::string* ALine) {
  for (;;) {
    switch (FLines.Next(ALine)) {
      case TClientLines::lrLine:
        // What follows the line's end came with the last piece: the next line began then.
        FLineBegun = FLastPiece;
        return true;
      case TClientLines::lrTooLong:
        return false;
      case TClientLines::lrNeedMore:
        break;
    }
    bool closed = false;
    std::string piece = FConnection->Receive(4096, &closed);
    if (closed) return false;
    const auto now = TClock::now();
    if (!piece.empty()) {
      if (FLines.Empty()) FLineBegun = now;
      FLastPiece = now;
      FLines.Append(piece);
      continue;
    }
    // The whole line has kLineWholeMs from its first piece, however it is cut up.
    if (FLines.Empty()) FLineBegun = now;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(FLineBegun - now).count() + kLineWholeMs;
    if (left <= 0) return false;
    if (FConnection->WaitReadable(static_cast<int>(left), &FWake) != TSocketWait::swReady) return false;
  }
}

void TClientHandlerThread::Execute() {
  FServer.LogForClient(llInfo, Format("Client connected from %s", FPeerAddress));
  try {
    while (!Terminated()) {
      // Bytes after the last line are data waiting as much as bytes still in the socket.
      if (FLines.Empty()) {
        TSocketWait wait = FConnection->WaitReadable(kPollMs, &FWake);
        if (wait == TSocketWait::swTimeout) continue;
        if (wait == TSocketWait::swWoken) break;
      }
      std::string line;
      if (!ReadLine(&line)) break;
      const TClientCommand command = ReadClientCommand(line);
      if (command == TClientCommand::ccEnd) break;
      FServer.LogForClient(llDebug,
                           Format("Received message from %s: %s", FPeerAddress, LogInput(Trim(line))));
      if (command == TClientCommand::ccClaim) FServer.SetActiveClient(this);
    }
  } catch (const std::exception& e) {
    FServer.LogForClient(llWarn,
                         Format("Error reading from client %s: %s", FPeerAddress, std::string(e.what())));
  }
  FServer.LogForClient(llInfo, Format("Client disconnected from %s", FPeerAddress));
  FServer.RemoveClient(this);
  // Nobody can reach this client any more: close now, so the peer sees the end without waiting for the
  // server to free the thread.
  ReportUndelivered();
  TMutexLock guard(FSendLock);
  FConnection->Close();
}

void TTcpServerThread::LogForClient(TLogLevel ALevel, const std::string& ALine) {
  uint64_t leftOut = 0;
  if (!FClientLog.Take(&leftOut)) return;
  ReportLeftOut("clients", leftOut);
  FLogger->Log(ALevel, ALine);
}

void TTcpServerThread::LogForCode(TLogLevel ALevel, const std::string& ALine) {
  uint64_t leftOut = 0;
  if (!FCodeLog.Take(&leftOut)) return;
  ReportLeftOut("codes", leftOut);
  FLogger->Log(ALevel, ALine);
}

void TTcpServerThread::ReportLeftOut(const char* AAbout, uint64_t ALeftOut) {
  if (ALeftOut > 0)
    FLogger->LogFmt(llWarn, "Scanner %s: %llu lines about its %s were left out of the log (too many at once)",
                    FScannerName, static_cast<unsigned long long>(ALeftOut), AAbout);
}

TTcpServerThread::TTcpServerThread(std::string AScannerName, int APort, TTcpKeepAlive AKeepAlive)
    : FScannerName(std::move(AScannerName)), FPort(APort), FKeepAlive(AKeepAlive) {
  TryListen();
}

void TTcpServerThread::TryListen() {
  try {
    FListener.Listen(FPort);
    FListening.store(true, std::memory_order_release);
    FListenError.clear();
    FLogger->LogFmt(llInfo, "TCP server for scanner %s listening on port %d", FScannerName, FPort);
  } catch (const std::exception& e) {
    // Said once, not at every retry: the port may be held by a program that ends later.
    if (FListenError != e.what()) {
      FListenError = e.what();
      FLogger->LogFmt(llError, "TCP server for scanner %s cannot listen on port %d: %s", FScannerName, FPort,
                      FListenError);
    }
  }
}

TTcpServerThread::~TTcpServerThread() {
  Terminate();
  WaitFor();
  TerminateClients();
  // Joins every client; each removes itself from the server on its way out, so none touches the server
  // after this.
  FClientThreads.Clear();
  FListener.Close();
}

void TTcpServerThread::Terminate() {
  TThread::Terminate();
  FWake.Wake();
}

void TTcpServerThread::Execute() {
  while (!Terminated()) {
    if (!FListener.Listening()) {
      if (!SleepFor(kListenRetryMs)) TryListen();
      continue;
    }
    std::unique_ptr<TTcpConnection> connection = FListener.Accept(kPollMs, &FWake);
    FClientThreads.Reap();
    if (connection) AcceptClient(std::move(connection));
  }
  FListener.Close();
  FListening.store(false, std::memory_order_release);
  ReportLeftOut("clients", FClientLog.TakeLeftOut());
  ReportLeftOut("codes", FCodeLog.TakeLeftOut());
  FLogger->LogFmt(llInfo, "Stopping TCP server for scanner %s on port %d", FScannerName, FPort);
}

void TTcpServerThread::AcceptClient(std::unique_ptr<TTcpConnection> AConnection) {
  std::size_t connected;
  TClientHandlerThread* replaced = nullptr;
  {
    TMutexLock guard(FLock);
    connected = FClients.size();
    if (connected >= kMaxClients) {
      // Idle connections (a till that never claims, or a flood of them) must not lock the till out.
      auto idle = std::find_if(FClients.begin(), FClients.end(),
                               [](const TClientHandlerThread* AClient) { return !AClient->Claimed(); });
      if (idle != FClients.end()) {
        replaced = *idle;
        FClients.erase(idle);
        replaced->Terminate();  // it ends within its wait; its own removal finds nothing more to do
      }
    }
  }
  const std::string peer = AConnection->PeerIP() + ":" + std::to_string(AConnection->PeerPort());
  if (connected >= kMaxClients) {
    if (!replaced) {
      LogForClient(llWarn,
                   Format("Scanner %s refuses the connection from %s: %d clients are connected already.",
                          FScannerName, peer, static_cast<int>(connected)));
      return;  // closes it
    }
    LogForClient(llWarn,
                 Format("Scanner %s closes the connection of %s, which never claimed the scanner, for the "
                        "connection from %s: %d clients are connected already.",
                        FScannerName, replaced->PeerAddress(), peer, static_cast<int>(connected)));
  }
  try {
    AConnection->SetKeepAlive(FKeepAlive);
    TOwnedThread<TClientHandlerThread> client(new TClientHandlerThread(*this, std::move(AConnection)));
    // Listed before it reads, so that its own removal always finds it.
    {
      TMutexLock guard(FLock);
      FClients.push_back(client.get());
    }
    try {
      client->Start();
    } catch (...) {
      TMutexLock guard(FLock);
      FClients.erase(std::find(FClients.begin(), FClients.end(), client.get()));
      throw;
    }
    FClientThreads.Add(std::move(client));
  } catch (const std::exception& e) {
    FLogger->LogFmt(llError, "Scanner %s cannot serve a new client: %s", FScannerName, std::string(e.what()));
  }
}

void TTcpServerThread::SetActiveClient(TClientHandlerThread* AClient) {
  // The "ack" is written under the lock, which every code's write takes too: the claim's answer always
  // reaches the client before the first code routed to it.
  TMutexLock guard(FLock);
  // A client already let go (the server stopping, or one that made room for another) claims nothing.
  if (std::find(FClients.begin(), FClients.end(), AClient) == FClients.end()) return;
  AClient->FClaimed.store(true, std::memory_order_release);
  FActiveClient = AClient;
  LogForClient(llInfo,
               Format("Active client set for scanner %s to %s", FScannerName, AClient->PeerAddress()));
  AClient->SendLine("ack");
}

void TTcpServerThread::RemoveClient(TClientHandlerThread* AClient) {
  TMutexLock guard(FLock);
  if (FActiveClient == AClient) FActiveClient = nullptr;
  FClients.erase(std::remove(FClients.begin(), FClients.end(), AClient), FClients.end());
}

bool TTcpServerThread::IsActiveClient(const TClientHandlerThread* AClient) {
  TMutexLock guard(FLock);
  return FActiveClient == AClient;
}

void TTcpServerThread::TerminateClients() {
  TMutexLock guard(FLock);
  for (TClientHandlerThread* client : FClients) client->Terminate();
  FClients.clear();
}

void TTcpServerThread::SendBarcode(const std::string& ABarcode, const std::string& AReadLine) {
  // The lock stays held through the write: a client that is leaving waits in RemoveClient until its
  // last line is out, so it is never freed under the write.
  TMutexLock guard(FLock);
  if (!FActiveClient) {
    LogForCode(llDebug, Format("No active client for scanner %s to send barcode %s.", FScannerName,
                               LogInput(ABarcode)));
    return;
  }
  if (!AReadLine.empty()) LogForCode(llDebug, AReadLine);
  LogForCode(llInfo, Format("Sending barcode %s from scanner %s to active client %s", LogInput(ABarcode),
                            FScannerName, FActiveClient->PeerAddress()));
  FActiveClient->SendCode(ABarcode);
}

nlohmann::ordered_json TTcpServerThread::GetServerInfoJSON() {
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["port"] = FPort;
  info["listening"] = Listening();
  nlohmann::ordered_json clients = nlohmann::ordered_json::array();
  {
    TMutexLock guard(FLock);
    info["client_count"] = FClients.size();
    for (TClientHandlerThread* client : FClients)
      clients.push_back({{"address", client->PeerAddress()}, {"is_active", client == FActiveClient}});
  }
  info["clients"] = std::move(clients);
  return info;
}

}  // namespace kovira::dunvel
