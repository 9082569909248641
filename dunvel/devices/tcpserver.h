// The TCP server of one barcode scanner. Clients connect to it on all IPv4 addresses and exchange text
// lines ended by CR LF. A client claims the scanner with the line "act" (any letter case), answered
// "ack"; from then on every code the scanner reads goes to that client, and to no other, as one line.
// The last client to claim is the active one; a code read while none is active is dropped, never queued.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "framework/base/logbudget.h"
#include "framework/base/mutex.h"
#include "framework/logger.h"
#include "framework/platform/tcpsocket.h"
#include "framework/platform/thread.h"
#include "framework/threadowner.h"

namespace kovira::dunvel {

class TTcpServerThread;

// The lines of one client's text, each ended by CR LF (LF alone ends no line), from the pieces read off its
// connection.
class TClientLines {
 public:
  enum TResult { lrLine, lrNeedMore, lrTooLong };
  // The longest line a client may send: no code or command is that long.
  static constexpr std::size_t kMaxLineLength = 1024;

  void Append(const std::string& APiece) { FReceived += APiece; }
  // lrLine with the next whole line, without its CR LF; lrNeedMore while it is incomplete; lrTooLong for a
  // line longer than kMaxLineLength, with its CR LF or still without, which ends the connection.
  TResult Next(std::string* ALine);
  // No byte waits: a line begun is data waiting as much as bytes still in the socket.
  bool Empty() const { return FReceived.empty(); }

 private:
  std::string FReceived;  // bytes read but not yet taken as a line
};

// What the server does with one line a client sent, blanks around it ignored: an empty line ends the
// connection, "act" in any letter case claims the scanner, and anything else is only logged.
enum class TClientCommand { ccEnd, ccClaim, ccIgnore };
TClientCommand ReadClientCommand(const std::string& ALine);

// The lines that clients make a server log (their connections, messages and claims) come at the clients'
// pace from a port nobody authenticates: up to kBurst of them pass at once, then kPerSecond a second.
class TClientLogBudget : public TLogBudget {
 public:
  static constexpr double kBurst = 200;
  static constexpr double kPerSecond = 5;

  TClientLogBudget() : TLogBudget(kBurst, kPerSecond) {}
};

// One connected client: reads its lines until it sends an empty one, falls silent in the middle of a
// line, closes, or is told to stop. Owned by its server, which frees it once it has ended.
class TClientHandlerThread : public TThread {
 public:
  // Takes the connection; starts nothing (the server lists the client first, then starts it).
  TClientHandlerThread(TTcpServerThread& AServer, std::unique_ptr<TTcpConnection> AConnection);
  ~TClientHandlerThread() override;

  // The peer's dotted IPv4 address, ":" and its port; fixed at construction.
  const std::string& PeerAddress() const { return FPeerAddress; }
  // Writes AText and CR LF in one piece, unless the thread was told to stop. Lines from several threads
  // never interleave. A failed or stuck write (a client that does not read) stops the client.
  void SendLine(const std::string& AText) EXCLUDES(FSendLock);
  // This client is its server's active one.
  bool IsActive() const;

  void Terminate() override;  // also wakes the read wait

  // A line longer than this without CR LF ends the connection: no code or command is that long.
  static constexpr std::size_t kMaxLineLength = TClientLines::kMaxLineLength;
  // How long a write may wait for a client that does not read before the client is dropped.
  static constexpr int kSendTimeoutMs = 1000;

 protected:
  void Execute() override;

 private:
  // One line without its CR LF, or nullopt-like false when the connection ends instead.
  bool ReadLine(std::string* ALine);

  TTcpServerThread& FServer;  // outlives every client: it joins them before it goes
  const std::string FPeerAddress;
  TWakeSignal FWake;
  TClientLines FLines;  // only the client's own thread
  TMutex FSendLock;
  std::unique_ptr<TTcpConnection> FConnection;  // writes under FSendLock; closed under it at the end
};

class TTcpServerThread : public TThread {
 public:
  // Listens at once, so that of two scanners configured on one port the one created first gets it; the
  // thread (started by the owner, StartThread) accepts. APort is used as given: a port that cannot be had
  // is reported by an ERROR line and "listening" false, and tried again every few seconds.
  TTcpServerThread(std::string AScannerName, int APort);
  // Stops the thread if still running, then every client, and waits until all of them have ended.
  ~TTcpServerThread() override;

  // Hands a code to the active client, or drops it when none is. Blocks at most for one write's time-out.
  void SendBarcode(const std::string& ABarcode) EXCLUDES(FLock);
  // {"port","listening","client_count","clients":[{"address","is_active"}]}.
  nlohmann::ordered_json GetServerInfoJSON() EXCLUDES(FLock);

  const std::string& ScannerName() const { return FScannerName; }
  int Port() const { return FPort; }
  bool Listening() const { return FListening.load(std::memory_order_acquire); }

  void Terminate() override;  // also wakes the accept wait

  // Connections beyond this many are closed at once: each client is a thread of its own.
  static constexpr std::size_t kMaxClients = 64;

 protected:
  void Execute() override;

 private:
  friend class TClientHandlerThread;
  // A client that received "act": makes it the active one and answers "ack".
  void SetActiveClient(TClientHandlerThread* AClient) EXCLUDES(FLock);
  // A client that is ending: no longer listed, no longer active.
  void RemoveClient(TClientHandlerThread* AClient) EXCLUDES(FLock);
  bool IsActiveClient(const TClientHandlerThread* AClient) EXCLUDES(FLock);
  // Tells every listed client to stop and empties the list.
  void TerminateClients() EXCLUDES(FLock);
  void AcceptClient(std::unique_ptr<TTcpConnection> AConnection) EXCLUDES(FLock);
  // One attempt to listen; a failure is logged when it differs from the last one.
  void TryListen();
  // Logs a line a client provoked, within the server's budget for such lines.
  void LogForClient(TLogLevel ALevel, const std::string& ALine);
  // Says how many client lines were left out, if any.
  void ReportLeftOut(uint64_t ALeftOut);

  const std::string FScannerName;
  const int FPort;
  // The constructor, then only the server thread, then the destructor after it ended.
  TTcpListener FListener;
  std::string FListenError;
  std::atomic<bool> FListening{false};
  TWakeSignal FWake;
  TClientLogBudget FClientLog;

  TMutex FLock;
  // The connected clients in order of connection; not owned (FClientThreads owns them).
  std::vector<TClientHandlerThread*> FClients GUARDED_BY(FLock);
  TClientHandlerThread* FActiveClient GUARDED_BY(FLock) = nullptr;
  // Owns every client thread, ended or not, until it is reaped or the server goes.
  TThreadList<TClientHandlerThread> FClientThreads;
};

}  // namespace kovira::dunvel
