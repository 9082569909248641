// The sending side of replication: the database worker that listens for "replicate" on the sending
// database and keeps one receiver executor per receiving database replaying rpl_log there.
//
// Threads entering TDBWorkerThread: its own thread (connection cycle, executor creation); the event
// listener's delivery thread (EventAlert); executor threads (counters, unregistering); HTTP connection
// threads (StatusJSON, ReceiversJSON, ReceiverJSON, InitializeReplication, CheckCommodity); the owner's
// thread (constructor, destructor). Locks (what each guards is annotated below; functions that take one
// are marked EXCLUDES it):
//   FDatabaseLock  the sending connection's use, its transaction and its event listener
//   FReceiversLock the receiver list and its counters
//   FExecutorLock  the live executor list, the receivers' retry times and the stop request
//   FEventLock     the event queue
//   FApiLock       the connections that API requests use
// No two of these are ever held together. Each is held across calls that take locks of other objects,
// always in this direction (never back):
//   FDatabaseLock  -> the sending connection's and its event listener's own
//   FExecutorLock  -> an executor's wake event, its FConnectionsLock (-> its connections' own, by Abort), and
//                     the application context's (RemoveWorker)
//   FEventLock     -> the application context's (AddWorkerEvents)
//   FApiLock       -> a request's connection's own (Abort)
//   the executor list's own (FExecutorObjects) -> an executor's FConnectionsLock, when the stop's grace ends
//
// Bounded waits: every connection has a connect time-out and a call time-out (TFbConnection), and the
// worker's Terminate breaks off (TFbConnection::Abort) what the sending connection and the API's
// connections are doing, so that neither a stop nor a request waits on a database that does not answer.
// Executors connect on their own threads, so that no receiver waits for another's; they get a grace to
// finish their last batch before their connections are broken off too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/appcontext.h"
#include "framework/base/mutex.h"
#include "framework/base/timedlock.h"
#include "framework/logger.h"
#include "framework/platform/thread.h"
#include "framework/threadowner.h"
#include "tervik/commoditycheck.h"
#include "tervik/receiverexecutor.h"
#include "tervik/replsettings.h"

namespace kovira {
class TFbConnection;
class TFbTransaction;
class TFbQuery;
class TFbEvents;
}  // namespace kovira

namespace kovira::tervik {

class TDBWorkerThread;

// One notification of the event listener.
class TEventData {
 public:
  TEventData(std::string AEventName, int32_t ACount) : EventName(std::move(AEventName)), Count(ACount) {}
  std::string EventName;
  int32_t Count;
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
  // (the worker's own calls, and an API request's) and the connections of API requests; tells every
  // executor to terminate and wakes it. Requests that come later are refused. Safe from any thread, any
  // number of times.
  void Terminate() override EXCLUDES(FExecutorLock, FApiLock);

  // {"status","currentTimestamp","startupTimestamp"}; touches no database.
  std::string StatusJSON();
  // One object per receiver in list order: ID, DBName, LastID, status, execCalls, sqlExecuted.
  std::string ReceiversJSON() EXCLUDES(FReceiversLock, FExecutorLock);
  // The object ReceiversJSON shows for the receiver AID; nullopt when there is none.
  std::optional<std::string> ReceiverJSON(int32_t AID) EXCLUDES(FReceiversLock, FExecutorLock);
  // Fills RPL_TABLES with the built-in list and runs RPL_INSTALL when the table is empty. Never throws.
  void InitializeReplication(std::string& AResponse, int32_t& ACode) EXCLUDES(FDatabaseLock);
  // Compares commodity AID's m_tovar history on the sender with every receiver's. Throws on any
  // database error, including an unreachable receiver.
  std::string CheckCommodity(int32_t AID) EXCLUDES(FDatabaseLock, FReceiversLock, FApiLock);

  // Used by the executors.
  void RegisterExecutor(TReceiverExecutorThread* AExecutor) EXCLUDES(FExecutorLock, FReceiversLock);
  void UnregisterExecutor(TReceiverExecutorThread* AExecutor) EXCLUDES(FExecutorLock);
  // Takes an executor that ends when idle, and its status entry, off the list of live ones so that no wake
  // can reach it any more and the next notification starts a fresh one. Refuses (false) when a wake is
  // already pending, so that the executor serves it instead of ending.
  bool RetireExecutor(TReceiverExecutorThread* AExecutor) EXCLUDES(FExecutorLock);
  // Retires an executor that failed (it could not connect, a batch or a check failed): its receiver gets
  // no new executor until RetryInterval has passed, whatever notifications come meanwhile.
  void ExecutorFailed(TReceiverExecutorThread* AExecutor) EXCLUDES(FExecutorLock);
  void IncExecCalls(int32_t AID) EXCLUDES(FReceiversLock);
  // After a committed batch: ACount statements replayed, and ALastID recorded as the receiver's last_id.
  void AddSqlExecuted(int32_t AID, int32_t ACount, int32_t ALastID) EXCLUDES(FReceiversLock);
  // A batch up to ALastID committed on the receiver (ADBName) whose last_id could not be recorded on the
  // sender. Replayed again it could change the receiver (a row whose key moved would come back and clash
  // with the moved one at every try; a row without a key would be doubled), so the receiver's next
  // executor records it first (UnrecordedLastID) and goes on from there. Held in memory only: a stop or a
  // crash in that moment still replays the batch at the next start.
  void NoteUnrecordedLastID(int32_t AID, const std::string& ADBName, int32_t ALastID)
      EXCLUDES(FReceiversLock);
  // The last id noted for the receiver with that connection string, if any: a receiver put in its place
  // under the same id is another database.
  std::optional<int32_t> UnrecordedLastID(int32_t AID, const std::string& ADBName) EXCLUDES(FReceiversLock);

  // For tests and the status: a copy of the receiver list, and the number of live executors.
  TDBReceiverList Receivers() EXCLUDES(FReceiversLock);
  int LiveExecutorCount() EXCLUDES(FExecutorLock);
  const TReplicationSettings& Settings() const { return FSettings; }

  static constexpr const char* kWorkerName = "DBWorker";
  // How long executors may take to finish their last batch once a stop was asked for.
  static constexpr int kExecutorStopGraceMs = 2000;

 protected:
  void Execute() override;

 private:
  using TClock = std::chrono::steady_clock;
  class TApiConnection;
  class TSenderRequest;

  void ConnectSender() EXCLUDES(FDatabaseLock);
  void DisconnectSender() EXCLUDES(FDatabaseLock);
  bool PingSender() EXCLUDES(FDatabaseLock);
  void EventAlert(const std::string& AEventName, int32_t ACount) EXCLUDES(FEventLock);
  void ProcessEvents() EXCLUDES(FEventLock, FReceiversLock, FExecutorLock);
  void LoadReceivers() EXCLUDES(FDatabaseLock, FReceiversLock);
  // At connection, every RetryInterval while connected, and once a failed receiver may be tried again:
  // wakes or starts an executor for every receiver with log rows above its last_id, so that nothing waits
  // for the next change on the sender after a failure. Each executor started is logged.
  void StartPendingExecutors() EXCLUDES(FDatabaseLock, FReceiversLock, FExecutorLock);
  // Wakes the receiver's live executor; false when it has none.
  bool WakeExecutor(int32_t AID) REQUIRES(FExecutorLock);
  // Wakes the receiver's live executor, or starts one unless the receiver failed less than RetryInterval
  // ago; ALogPending says why in the log when one is started.
  void WakeOrCreateExecutor(const TDBReceiver& AReceiver, bool ALogPending = false) EXCLUDES(FExecutorLock);
  // Whether a failed receiver's retry interval has passed since the last call: its rows are then looked
  // for at once, not at the next periodic look.
  bool TakeDueRetries() EXCLUDES(FExecutorLock);
  // Frees executors whose threads have ended; with AAll, waits for every executor to end first.
  void ReapExecutors(bool AAll) EXCLUDES(FExecutorLock);
  void RetireLocked(TReceiverExecutorThread* AExecutor) REQUIRES(FExecutorLock);
  void RetryDelay();
  std::optional<std::string> ReceiverStatus(int32_t AID) REQUIRES(FExecutorLock);
  // Fills RPL_TABLES and runs RPL_INSTALL unless it is filled already.
  void InstallReplication(std::string& AResponse, int32_t& ACode) REQUIRES(FDatabaseLock);

  TSharedAppContext& FContext;
  const TReplicationSettings FSettings;

  // Guards the use of the sending connection: its calls, its transaction and its event listener. Its
  // object lives as long as the worker, and Abort (from any thread) needs no lock.
  TTimedLock FDatabaseLock;
  std::unique_ptr<TFbConnection> FDatabase;
  std::unique_ptr<TFbTransaction> FTransaction GUARDED_BY(FDatabaseLock);
  std::unique_ptr<TFbEvents> FEvents GUARDED_BY(FDatabaseLock);
  std::atomic<bool> FConnecting{false};
  std::atomic<bool> FSenderConnected{false};  // mirrors FDatabase's state for readers without the lock

  TMutex FReceiversLock;
  TDBReceiverList FReceivers GUARDED_BY(FReceiversLock);
  // By receiver id: its connection string and the last id replayed there but not recorded as its last_id.
  std::map<int32_t, std::pair<std::string, int32_t>> FUnrecorded GUARDED_BY(FReceiversLock);

  TMutex FExecutorLock;
  std::vector<TReceiverExecutorThread*> FExecutors GUARDED_BY(FExecutorLock);  // live, in registration order
  // Receivers whose executor failed, and when they may have a new one.
  std::map<int32_t, TClock::time_point> FRetryAt GUARDED_BY(FExecutorLock);
  std::optional<TClock::time_point> FStopAsked GUARDED_BY(FExecutorLock);  // when Terminate was first called
  // Every executor not yet freed, live or retired; retired ones may still be closing their connections.
  TThreadList<TReceiverExecutorThread> FExecutorObjects;

  TMutex FApiLock;
  // In use by API requests (receivers of the history check).
  std::vector<TFbConnection*> FApiConnections GUARDED_BY(FApiLock);

  TEvent FSignal{false, false};
  TMutex FEventLock;
  std::vector<TEventData> FEventQueue GUARDED_BY(FEventLock);
};

}  // namespace kovira::tervik
