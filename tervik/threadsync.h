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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/appcontext.h"
#include "framework/logger.h"
#include "framework/platform/thread.h"
#include "tervik/commoditycheck.h"
#include "tervik/receiverexecutor.h"
#include "tervik/replsettings.h"
#include "tervik/timedlock.h"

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

}  // namespace kovira::tervik
