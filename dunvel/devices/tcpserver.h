// The TCP server of one barcode scanner. Clients connect to it on all IPv4 addresses and exchange text
// lines ended by CR LF. A client claims the scanner with the line "act" (any letter case), answered
// "ack"; from then on every code the scanner reads goes to that client, and to no other, as one line.
// The last client to claim is the active one; a code read while none is active is dropped, never queued.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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
// pace from a port nobody authenticates, and the lines about codes at the pace of a scanner line that may
// carry noise: a flood of either must not fill the disk. Up to kBurst lines pass at once, then kPerSecond
// a second.
class TClientLogBudget : public TLogBudget {
 public:
  static constexpr double kBurst = 200;
  static constexpr double kPerSecond = 5;

  TClientLogBudget() : TLogBudget(kBurst, kPerSecond) {}
};

// One connected client: reads its lines until it sends an empty one, does not finish a line within
// kLineWholeMs of its first piece, closes, its connection fails (keepalive), or it is told to stop. Owned
// by its server, which frees it once it has ended.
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
  // SendLine for a code: the client remembers it until the peer has acknowledged it, so that codes lost
  // with the connection (a till whose network vanished) are named in the log when it ends.
  void SendCode(const std::string& ACode) EXCLUDES(FSendLock);
  // This client is its server's active one.
  bool IsActive() const;
  // The client has sent "act" at least once.
  bool Claimed() const { return FClaimed.load(std::memory_order_acquire); }

  void Terminate() override;  // also wakes the read wait

  // A line longer than this without CR LF ends the connection: no code or command is that long.
  static constexpr std::size_t kMaxLineLength = TClientLines::kMaxLineLength;
  // A line must be whole this long after its first piece came: a client that drips bytes holds no
  // connection open.
  static constexpr int kLineWholeMs = 100;
  // How long a write may wait for a client that does not read before the client is dropped.
  static constexpr int kSendTimeoutMs = 1000;
  // Codes kept until acknowledged, so many at most (the oldest are let go first).
  static constexpr std::size_t kMaxUnacknowledged = 256;
  // At the end, how long acknowledgements still on their way are waited for before codes count as lost.
  static constexpr int kLastAcknowledgementMs = 500;

 protected:
  void Execute() override;

 private:
  friend class TTcpServerThread;
  using TClock = std::chrono::steady_clock;
  struct TSentCode {
    uint64_t End;  // the connection's byte count once the code's line is out
    std::string Code;
  };

  // One line without its CR LF, or false when the connection ends instead.
  bool ReadLine(std::string* ALine);
  void Send(const std::string& AText, bool AIsCode) EXCLUDES(FSendLock);
  // Logs the codes the peer never acknowledged, when there are any. Only once nobody sends to the client
  // any more (it has left its server's list).
  void ReportUndelivered() EXCLUDES(FSendLock);

  TTcpServerThread& FServer;  // outlives every client: it joins them before it goes
  const std::string FPeerAddress;
  TWakeSignal FWake;
  TClientLines FLines;  // only the client's own thread
  // When the line now being read began, and when the last piece came (only the client's own thread).
  TClock::time_point FLineBegun{};
  TClock::time_point FLastPiece{};
  // Written under the server's lock (SetActiveClient), read with it or from the accepting thread.
  std::atomic<bool> FClaimed{false};
  TMutex FSendLock;
  std::unique_ptr<TTcpConnection> FConnection;  // writes under FSendLock; closed under it at the end
  uint64_t FBytesSent GUARDED_BY(FSendLock) = 0;
  // Codes sent and not known to be acknowledged, oldest first, at most kMaxUnacknowledged.
  std::deque<TSentCode> FUnacknowledged GUARDED_BY(FSendLock);
  // The end of the newest code that was let go from FUnacknowledged unconfirmed (0: none).
  uint64_t FForgottenEnd GUARDED_BY(FSendLock) = 0;
};

class TTcpServerThread : public TThread {
 public:
  // Listens at once, so that of two scanners configured on one port the one created first gets it; the
  // thread (started by the owner, StartThread) accepts. APort is used as given: a port that cannot be had
  // is reported by an ERROR line and "listening" false, and tried again every few seconds. Every client's
  // connection gets AKeepAlive, so one whose network vanished ends within its times.
  TTcpServerThread(std::string AScannerName, int APort, TTcpKeepAlive AKeepAlive = TTcpKeepAlive());
  // Stops the thread if still running, then every client, and waits until all of them have ended.
  ~TTcpServerThread() override;

  // Hands a code to the active client, or drops it when none is. Blocks at most for one write's time-out.
  // The code appears in the log once per level: the DEBUG line of its drop, or AReadLine (the scanner's
  // DEBUG line about reading it, when given) and the INFO line of its sending; within the budget of code
  // lines, each code cut to the log's limit.
  void SendBarcode(const std::string& ABarcode, const std::string& AReadLine = std::string()) EXCLUDES(FLock);
  // {"port","listening","client_count","clients":[{"address","is_active"}]}.
  nlohmann::ordered_json GetServerInfoJSON() EXCLUDES(FLock);

  const std::string& ScannerName() const { return FScannerName; }
  int Port() const { return FPort; }
  bool Listening() const { return FListening.load(std::memory_order_acquire); }

  void Terminate() override;  // also wakes the accept wait

  // Each client is a thread of its own: beyond this many, a new connection takes the place of the oldest
  // client that never claimed the scanner, or is closed at once when every client has claimed it.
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
  // Logs a line about a code, within the server's budget for such lines.
  void LogForCode(TLogLevel ALevel, const std::string& ALine);
  // Says how many lines about clients or codes (AAbout) were left out, if any.
  void ReportLeftOut(const char* AAbout, uint64_t ALeftOut);

  const std::string FScannerName;
  const int FPort;
  const TTcpKeepAlive FKeepAlive;
  // The constructor, then only the server thread, then the destructor after it ended.
  TTcpListener FListener;
  std::string FListenError;
  std::atomic<bool> FListening{false};
  TWakeSignal FWake;
  TClientLogBudget FClientLog;
  TClientLogBudget FCodeLog;

  TMutex FLock;
  // The connected clients in order of connection; not owned (FClientThreads owns them).
  std::vector<TClientHandlerThread*> FClients GUARDED_BY(FLock);
  TClientHandlerThread* FActiveClient GUARDED_BY(FLock) = nullptr;
  // Owns every client thread, ended or not, until it is reaped or the server goes.
  TThreadList<TClientHandlerThread> FClientThreads;
};

}  // namespace kovira::dunvel
