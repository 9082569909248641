// The executor that replays the sending database's rpl_log on one receiving database.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/appcontext.h"
#include "framework/logger.h"
#include "framework/platform/thread.h"
#include "tervik/replsettings.h"

namespace kovira {
class TFbConnection;
class TFbTransaction;
}  // namespace kovira

namespace kovira::tervik {

class TDBWorkerThread;

// One row of rpl_databases with the counters of the current sender connection.
struct TDBReceiver {
  int32_t ID = 0;
  std::string DBName;  // the receiver's connection string
  std::string DBUser;
  std::string DBPass;
  // The receiver's progress: last_id as read at connection, then as each committed batch records it.
  int32_t LastID = 0;
  int32_t ExecCalls = 0;
  int32_t SQLExecuted = 0;
};
using TDBReceiverList = std::vector<TDBReceiver>;

// One queued rpl_log row.
class TSQLItem {
 public:
  TSQLItem(int32_t AID, std::string ASQL) : ID(AID), SQL(std::move(ASQL)) {}
  int32_t ID;
  std::string SQL;
};

// Replays rpl_log on one receiving database. The worker creates it (the constructor touches no database)
// and starts it; on its own thread it connects to both databases (up to five attempts each), so that a
// receiver that does not answer holds up no other, and then replays. Its thread ends after IdleTimeout
// seconds without work, after a failure, or when told to terminate; it then removes its status entry,
// unregisters from the worker and closes its connections. The worker owns the object and frees it once
// its thread has ended (TDBWorkerThread::ReapExecutors).
//
// Replay goes in batches of at most BatchRows rows and BatchBytes bytes of statements, in id order, each
// one receiver transaction with last_id recorded after it: a backlog of any size is replayed in the memory
// of one batch per executor, and what a large one took is given back once it is done.
//
// The log's ids come from the sender's triggers when a change is made, not when it commits, so rows do not
// become visible in id order. The executor never replays a row (nor records last_id) past one that may
// still be committed:
//   - it reads the log in a transaction without record versions that does not wait: the read stops at the
//     first row written by a transaction still open on the sender, and only the rows before it are
//     replayed; the open transaction's commit posts the event that brings the executor back, and while rows
//     are held back it also looks again every second (a rollback posts nothing);
//   - a gap in the ids (an id taken whose row is not there) is held until it is known to be final: a writer
//     may have taken its id and not yet stored its row, which the read cannot see. The id was taken inside
//     a statement that was at work on the sender when the gap was seen; once every statement that was at
//     work then has ended (the sender's monitoring tables show it), a read that still finds the id missing
//     finds it missing for good (a rolled-back or failed writer), and the rows above it follow. Why that
//     holds: LoadQueue in receiverlog.cpp.
//   - a user that the monitoring tables show no other attachments (anyone but SYSDBA, the database's owner
//     or the RDB$ADMIN role) cannot see those statements: the gap is then passed GapGraceMs after it was
//     first seen, with a warning once per connection.
class TReceiverExecutorThread : public TThread {
 public:
  // Only prepares the connections: never blocks, never throws but for lack of memory.
  TReceiverExecutorThread(const TDBReceiver& AReceiver, TDBWorkerThread& AOwner,
                          const TReplicationSettings& ASettings, TSharedAppContext& AContext);
  ~TReceiverExecutorThread() override;

  // Asks the thread to end after what it is doing (a last batch at most), and wakes it. Safe from any
  // thread.
  void Terminate() override {
    TThread::Terminate();
    Wake();
  }
  // Asks for a load and replay as soon as the executor is idle. Safe from any thread.
  void Wake() { FWakeEvent.SetEvent(); }
  // True while a wake has not yet been taken up.
  bool WakePending() { return FWakeEvent.WaitFor(0) == TWaitResult::wrSignaled; }
  int32_t ReceiverID() const { return FReceiverID; }
  // Both connections have succeeded; set once by the executor's thread, never cleared.
  bool IsConnected() const { return FConnected.load(std::memory_order_acquire); }
  const std::string& Name() const { return FName; }
  // Breaks off what the executor's connections are doing, from any thread, and refuses further work on
  // them: for a stop that cannot wait for a database that does not answer. A connect in progress ends at
  // its connect time-out, and fails then.
  void AbortConnections();

 protected:
  void Execute() override;

 private:
  using TClock = std::chrono::steady_clock;

  // One execution of a statement on the sender, as the monitoring tables show it: a statement run again
  // starts with a new time stamp.
  struct TStatementRun {
    int64_t Attachment = 0;
    int64_t Statement = 0;
    std::string Started;
    auto operator<=>(const TStatementRun&) const = default;
  };
  // An id above FLastID taken by a writer whose row is not (yet) in the log.
  struct TGap {
    TClock::time_point SeenAt;  // when the id was first seen missing
    // Watched: Writers was filled by a look at the sender after the id was first seen missing, and holds
    // the statements of that look still at work at the latest look since.
    bool Watched = false;
    std::set<TStatementRun> Writers;
    bool Warned = false;  // the long wait for it was logged
  };

  bool ConnectDatabase(TFbConnection& ADB, const std::string& AName);
  // Whether the sender's monitoring tables show this connection's user every attachment; false (with a
  // warning) when they do not.
  bool SeesEveryAttachment();
  // The warning, once per connection, that gaps are passed after the grace on this connection, and why.
  void WarnGapsTimed(const std::string& AWhy);
  // Queues the next batch: the rows above FLastID that may be replayed now, within the batch's bounds.
  void LoadQueue(bool AReadLastID);
  // The rows above FLastID up to the first one written by a transaction still open on the sender
  // (ABlocked), and no more than a batch holds (AFull: the read stopped at a bound).
  void ReadLog(std::vector<TSQLItem>& ARows, bool& ABlocked, bool& AFull);
  // The number of leading rows that may be replayed: up to the first gap not known to be final. Records
  // gaps first seen, and when to look again.
  std::size_t ReplayableRows(const std::vector<TSQLItem>& ARows, TClock::time_point ANow);
  // Looks at the statements at work on the sender and updates every gap's writers; false when the
  // monitoring tables cannot be read (the grace takes over from then on).
  bool WatchWriters();
  bool ExecuteBatch();
  // Loads and replays batch after batch until the rows that may be replayed now are done, a batch fails
  // (false) or the executor is told to terminate; then gives back the memory a large backlog took.
  bool Replay(bool AReadLastID);
  void TrimLog();
  bool CheckConnections();
  void Run();
  // Logs why the executor ends (AFormat takes the receiver id), shows it in the status, and retires it as
  // failed: its receiver is tried again after the retry interval.
  void EndWith(TLogLevel ALevel, TFormatString<int32_t> AFormat, const char* AStatus);
  void Finish();

  // Everything below belongs to the executor alone: the constructor fills it on the worker's thread
  // before the executor's thread starts, then only the executor's thread touches it (but for the
  // connections' Abort, which any thread may call, and FConnected).
  TSharedAppContext& FContext;
  const std::string FName;
  const int32_t FReceiverID;
  int32_t FLastID;
  TDBWorkerThread& FOwner;
  const int32_t FIdleTimeout;
  const int32_t FGapGraceMs;
  const int32_t FGapWarnMs;
  const std::size_t FBatchRows;
  const std::size_t FBatchBytes;
  // The connection objects live as long as the executor object.
  const std::unique_ptr<TFbConnection> FSenderDB;
  const std::unique_ptr<TFbConnection> FReceiverDB;
  std::unique_ptr<TFbTransaction> FSenderTr;
  std::unique_ptr<TFbTransaction> FReadTr;  // reads the log without record versions, never waiting
  std::unique_ptr<TFbTransaction> FReceiverTr;
  std::vector<TSQLItem> FQueue;
  std::size_t FQueueBytes = 0;  // what the queued statements hold
  // The last load stopped at a batch bound: more rows may be waiting behind it.
  bool FMore = false;
  std::atomic<bool> FConnected{false};
  // Rows the last load held back (behind an open transaction or a gap not known to be final), and when to
  // look again.
  bool FHeldBack = false;
  TClock::time_point FRecheckAt;
  // Gaps in the ids seen above FLastID, by their first missing id.
  std::map<int64_t, TGap> FGaps;
  // Gaps end when the sender shows their writers done (else after the grace); the next look is due then.
  bool FWatchWriters = false;
  TClock::time_point FNextWatch;
  bool FTrimPending = false;  // a clean-up was skipped: the rows it left are removed at the next idle step
  TEvent FWakeEvent{true, false};
};

}  // namespace kovira::tervik
