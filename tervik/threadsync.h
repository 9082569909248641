// The sending side of replication: the database worker that listens for "replicate" on the sending
// database and keeps one receiver executor per receiving database replaying rpl_log there.
//
// Threads entering TDBWorkerThread: its own thread (connection cycle, executor creation); the event
// listener's delivery thread (EventAlert); executor threads (counters, unregistering); HTTP connection
// threads (StatusJSON, ReceiversJSON, ReceiverJSON, InitializeReplication, CheckCommodity); the owner's
// thread (constructor, destructor). Locks, never nested except FExecutorLock -> an executor's wake event or
// its FConnectionsLock, and FApiLock or FConnectionsLock -> a connection's own (TFbConnection::Abort):
//   FDatabaseLock  the sending connection, its transaction and its event listener
//   FReceiversLock the receiver list and its counters
//   FExecutorLock  the executor lists and the stop request
//   FEventLock     the event queue
//   FApiLock       the connections that API requests use
//
// Bounded waits: every connection has a connect time-out and a call time-out (TFbConnection), and the
// worker's Terminate breaks off (TFbConnection::Abort) what the sending connection and the API's
// connections are doing, so that neither a stop nor a request waits on a database that does not answer.
// Executors get a grace to finish their last batch before their connections are broken off too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/appcontext.h"
#include "framework/logger.h"
#include "framework/platform/thread.h"
#include "tervik/commoditycheck.h"

namespace kovira {

class TFbConnection;
class TFbTransaction;
class TFbQuery;
class TFbEvents;
class TDBWorkerThread;

// A lock that a waiter may give up on after a time (a std::timed_mutex, built on a condition variable so that
// ThreadSanitizer sees its ordering: the timed lock of glibc's mutex is invisible to it). Meets Lockable.
class TTimedLock {
 public:
  void lock();
  bool try_lock();
  bool try_lock_for(std::chrono::milliseconds ATimeout);
  void unlock();

 private:
  std::mutex FLock;  // guards FHeld
  std::condition_variable FFree;
  bool FHeld = false;
};

// What the worker and its executors need of the configuration, fixed when the worker is created.
struct TReplicationSettings {
  std::string Dsn;
  std::string User;
  std::string Password;
  int32_t RetryInterval = 10;  // seconds; 0 or below means 10
  int32_t IdleTimeout = 60;    // seconds an executor stays without work; negative is several weeks

  // Not in the configuration file: how long a gap in the log's ids is held before it is passed when the
  // sender's monitoring tables do not show this user the other attachments (why 2 s: threadsync.cpp).
  int32_t GapGraceMs = 2000;
  // Not in the configuration file either: after how long a gap that a writer on the sender still holds is
  // logged, naming the attachments it waits for.
  int32_t GapWarnMs = 60000;
  // Not in the configuration file either: the bounded waits on every database (why: threadsync.cpp).
  int32_t ConnectTimeout = 3;             // seconds each step of an attach may take
  int32_t SenderCallTimeoutMs = 10000;    // a call on the worker's sending connection, and API requests
  int32_t ExecutorCallTimeoutMs = 30000;  // a call on an executor's connections
};

// The retry delay and the idle limit in milliseconds, computed without overflow for any setting.
int64_t RetryDelayMs(int32_t ARetryInterval);
int64_t IdleLimitMs(int32_t AIdleTimeout);

// One notification of the event listener.
class TEventData {
 public:
  TEventData(std::string AEventName, int32_t ACount) : EventName(std::move(AEventName)), Count(ACount) {}
  std::string EventName;
  int32_t Count;
};

// One row of rpl_databases with the counters of the current sender connection.
struct TDBReceiver {
  int32_t ID = 0;
  std::string DBName;  // the receiver's connection string
  std::string DBUser;
  std::string DBPass;
  int32_t LastID = 0;  // last_id as read at connection; batches do not advance it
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

// Replays rpl_log on one receiving database. Created by the worker on the worker's thread: the
// constructor connects to both databases (up to five attempts each) and loads the first queue, and may
// throw. Its thread ends after IdleTimeout seconds without work, after a failure, or when told to
// terminate; it then removes its status entry, unregisters from the worker and closes its connections.
// The worker owns the object and frees it once its thread has ended (TDBWorkerThread::ReapExecutors).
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
//     holds: LoadQueue in threadsync.cpp.
//   - a user that the monitoring tables show no other attachments (anyone but SYSDBA, the database's owner
//     or the RDB$ADMIN role) cannot see those statements: the gap is then passed GapGraceMs after it was
//     first seen, with a warning once per connection.
class TReceiverExecutorThread : public TThread {
 public:
  TReceiverExecutorThread(const TDBReceiver& AReceiver, TDBWorkerThread& AOwner,
                          const TReplicationSettings& ASettings, TSharedAppContext& AContext);
  ~TReceiverExecutorThread() override;

  // Asks for a load and replay as soon as the executor is idle. Safe from any thread.
  void Wake() { FWakeEvent.SetEvent(); }
  // True while a wake has not yet been taken up.
  bool WakePending() { return FWakeEvent.WaitFor(0) == TWaitResult::wrSignaled; }
  int32_t ReceiverID() const { return FReceiverID; }
  // Both connections succeeded at creation; never changes afterwards.
  bool IsConnected() const { return FConnected; }
  const std::string& Name() const { return FName; }
  // Breaks off what the executor's connections are doing, from any thread, and refuses further work on
  // them: for a stop that cannot wait for a database that does not answer. Also before they exist.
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
  void LoadQueue(bool AReadLastID);
  // Every row above FLastID up to the first one written by a transaction still open on the sender.
  void ReadLog(std::vector<TSQLItem>& ARows, bool& ABlocked);
  // The number of leading rows that may be replayed: up to the first gap not known to be final. Records
  // gaps first seen, and when to look again.
  std::size_t ReplayableRows(const std::vector<TSQLItem>& ARows, TClock::time_point ANow);
  // Looks at the statements at work on the sender and updates every gap's writers; false when the
  // monitoring tables cannot be read (the grace takes over from then on).
  bool WatchWriters();
  bool ExecuteBatch();
  void TrimLog();
  bool CheckConnections();
  void Run();
  // Logs why the executor ends (AFormat takes the receiver id), shows it in the status, and retires it.
  void EndWith(TLogLevel ALevel, TFormatString<int32_t> AFormat, const char* AStatus);
  void Finish();

  // Everything below belongs to the executor alone: the constructor fills it on the worker's thread
  // before the executor's thread starts, then only the executor's thread touches it.
  TSharedAppContext& FContext;
  const std::string FName;
  const int32_t FReceiverID;
  int32_t FLastID;
  TDBWorkerThread& FOwner;
  const int32_t FIdleTimeout;
  const int32_t FGapGraceMs;
  const int32_t FGapWarnMs;
  // The connection objects live as long as the executor object; the pointers are set in the constructor
  // under FConnectionsLock, which AbortConnections takes (their use needs no lock).
  std::mutex FConnectionsLock;
  bool FAbortRequested = false;  // guarded by FConnectionsLock
  std::unique_ptr<TFbConnection> FSenderDB;
  std::unique_ptr<TFbConnection> FReceiverDB;
  std::unique_ptr<TFbTransaction> FSenderTr;
  std::unique_ptr<TFbTransaction> FReadTr;  // reads the log without record versions, never waiting
  std::unique_ptr<TFbTransaction> FReceiverTr;
  std::vector<TSQLItem> FQueue;
  bool FConnected = false;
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

class TDBWorkerThread : public TThread {
 public:
  // Starts nothing: start the thread with Start() (or CreateThread). ASettings are fixed for its life.
  TDBWorkerThread(TSharedAppContext& AContext, TReplicationSettings ASettings);
  // REQUIRES: the thread has been told to terminate and waited for (the destructor does both otherwise).
  // Tells every executor to terminate, wakes it, and returns once every executor thread has ended; an
  // executor still busy kExecutorStopGraceMs after the stop was asked for has its connections broken off.
  ~TDBWorkerThread() override;

  // Asks the thread to end and breaks off its database work at once: what the sending connection is doing
  // (the worker's own calls, and an API request's), the connections of API requests, and those of an
  // executor being created; tells every executor to terminate and wakes it. Requests that come later are
  // refused. Safe from any thread, any number of times.
  void Terminate() override;
  // For an executor being created on the worker's thread: sleeps up to AMilliseconds; false when the worker
  // is told to terminate meanwhile.
  bool PauseUnlessTerminated(int AMilliseconds) { return !SleepFor(AMilliseconds); }
  // The executor that the worker's thread is creating right now (null when none): the stop aborts its
  // connections.
  void SetConstructing(TReceiverExecutorThread* AExecutor);

  // {"status","currentTimestamp","startupTimestamp"}; touches no database.
  std::string StatusJSON();
  // One object per receiver in list order: ID, DBName, LastID, status, execCalls, sqlExecuted.
  std::string ReceiversJSON();
  // The object ReceiversJSON shows for the receiver AID; nullopt when there is none.
  std::optional<std::string> ReceiverJSON(int32_t AID);
  // Fills RPL_TABLES with the built-in list and runs RPL_INSTALL when the table is empty. Never throws.
  void InitializeReplication(std::string& AResponse, int32_t& ACode);
  // Compares commodity AID's m_tovar history on the sender with every receiver's. Throws on any
  // database error, including an unreachable receiver.
  std::string CheckCommodity(int32_t AID);
  // The m_tovar rows of commodity AID as compared texts, read in ATransaction (started and committed here).
  static TCommodityHistory LoadCommodityHistory(TFbConnection& ADatabase, TFbTransaction& ATransaction,
                                                int32_t AID);

  // Used by the executors.
  void RegisterExecutor(TReceiverExecutorThread* AExecutor);
  void UnregisterExecutor(TReceiverExecutorThread* AExecutor);
  // Takes an ending executor, and its status entry, off the list of live ones so that no wake can reach it
  // any more and the next notification starts a fresh one. Unless AEvenWithWakePending, refuses (false)
  // when a wake is already pending, so that an idle executor serves it instead of ending.
  bool RetireExecutor(TReceiverExecutorThread* AExecutor, bool AEvenWithWakePending = false);
  void IncExecCalls(int32_t AID);
  void AddSqlExecuted(int32_t AID, int32_t ACount);

  // For tests and the status: a copy of the receiver list, and the number of live executors.
  TDBReceiverList Receivers();
  int LiveExecutorCount();
  const TReplicationSettings& Settings() const { return FSettings; }

  static constexpr const char* kWorkerName = "DBWorker";
  // How long executors may take to finish their last batch once a stop was asked for.
  static constexpr int kExecutorStopGraceMs = 2000;

 protected:
  void Execute() override;

 private:
  using TClock = std::chrono::steady_clock;
  class TApiConnection;

  void ConnectSender();
  void DisconnectSender();
  bool PingSender();
  void EventAlert(const std::string& AEventName, int32_t ACount);
  void ProcessEvents();
  void LoadReceivers();
  // At connection (AQuiet false: each receiver found is logged), and every RetryInterval while connected:
  // wakes or starts an executor for every receiver with log rows above its last_id, so that nothing waits
  // for the next change on the sender after a failed batch. AQuiet logs only the executors it starts.
  void StartPendingExecutors(bool AQuiet = false);
  // Wakes the receiver's live executor; false when it has none.
  bool WakeExecutor(int32_t AID);
  void WakeOrCreateExecutor(const TDBReceiver& AReceiver);
  // Frees executors whose threads have ended; with AAll, waits for every executor to end first.
  void ReapExecutors(bool AAll);
  void RetryDelay();
  std::optional<std::string> ReceiverStatus(int32_t AID);  // REQUIRES: FExecutorLock held
  // Takes the sending connection for an API request: refused (EFbError) while the service stops, or when
  // the worker's own use of it does not end within half the call time-out.
  std::unique_lock<TTimedLock> LockSenderForRequest();

  TSharedAppContext& FContext;
  const TReplicationSettings FSettings;

  TTimedLock FDatabaseLock;  // guards FDatabase's use, FTransaction, FEvents; FDatabase->Abort needs none
  std::unique_ptr<TFbConnection> FDatabase;
  std::unique_ptr<TFbTransaction> FTransaction;
  std::unique_ptr<TFbEvents> FEvents;
  std::atomic<bool> FConnecting{false};
  std::atomic<bool> FSenderConnected{false};  // mirrors FDatabase's state for readers without the lock

  std::mutex FReceiversLock;  // guards FReceivers
  TDBReceiverList FReceivers;

  std::mutex FExecutorLock;                          // guards what follows up to FApiLock
  std::condition_variable FExecutorsChanged;         // signalled when FExecutors shrinks
  std::vector<TReceiverExecutorThread*> FExecutors;  // live executors, in registration order
  std::vector<std::unique_ptr<TReceiverExecutorThread>> FExecutorObjects;  // every executor not yet freed
  TReceiverExecutorThread* FConstructing = nullptr;  // being created on the worker's thread
  std::optional<TClock::time_point> FStopAsked;      // when Terminate was first called

  std::mutex FApiLock;                          // guards FApiConnections
  std::vector<TFbConnection*> FApiConnections;  // in use by API requests (receivers of the history check)

  TEvent FSignal{false, false};
  std::mutex FEventLock;  // guards FEventQueue
  std::vector<TEventData> FEventQueue;
};

}  // namespace kovira
