#include "tervik/receiverexecutor.h"

#include <algorithm>

#include "fbclient/fbconnection.h"
#include "fbclient/fberror.h"
#include "fbclient/fbquery.h"
#include "fbclient/fbtransaction.h"
#include "framework/platform/freememory.h"
#include "tervik/replconnection.h"
#include "tervik/threadsync.h"

namespace kovira::tervik {

namespace {
constexpr int kWaitStepMs = 1000;
constexpr int kConnectAttempts = 5;
constexpr int kConnectPauseMs = 1000;
// A clean-up deletes at most this many log rows per statement (a few hundred milliseconds' work), and goes
// on with the next ones for about this long.
constexpr int64_t kTrimRows = 5000;
constexpr int kTrimBudgetMs = 1000;
}  // namespace

TReceiverExecutorThread::TReceiverExecutorThread(const TDBReceiver& AReceiver, TDBWorkerThread& AOwner,
                                                 const TReplicationSettings& ASettings,
                                                 TSharedAppContext& AContext)
    : FContext(AContext),
      FName(Format("Executor-%d", AReceiver.ID)),
      FReceiverID(AReceiver.ID),
      FLastID(AReceiver.LastID),
      FOwner(AOwner),
      FIdleTimeout(ASettings.IdleTimeout),
      FGapGraceMs(ASettings.GapGraceMs),
      FGapWarnMs(ASettings.GapWarnMs),
      FBatchRows(static_cast<std::size_t>(std::max(1, ASettings.BatchRows))),
      FBatchBytes(static_cast<std::size_t>(std::max(1, ASettings.BatchBytes))),
      FSenderDB(std::make_unique<TFbConnection>()),
      FReceiverDB(std::make_unique<TFbConnection>()) {
  PrepareConnection(*FSenderDB, ASettings.Dsn, ASettings.User, ASettings.Password, ASettings.ConnectTimeout,
                    ASettings.SenderCallTimeoutMs);
  FSenderTr = std::make_unique<TFbTransaction>(*FSenderDB);
  FReadTr = std::make_unique<TFbTransaction>(*FSenderDB, fiReadCommittedNoRecVersion);
  FReadTr->SetLockTimeout(0);
  FReadTr->SetReadOnly(true);
  PrepareConnection(*FReceiverDB, AReceiver.DBName, AReceiver.DBUser, AReceiver.DBPass,
                    ASettings.ConnectTimeout, ASettings.ReceiverCallTimeoutMs);
  FReceiverTr = std::make_unique<TFbTransaction>(*FReceiverDB);
}

TReceiverExecutorThread::~TReceiverExecutorThread() {
  // The thread has ended (the worker joins it before freeing); Finish has closed everything.
  WaitFor();
}

void TReceiverExecutorThread::AbortConnections() {
  FSenderDB->Abort();
  FReceiverDB->Abort();
}

bool TReceiverExecutorThread::ConnectDatabase(TFbConnection& ADB, const std::string& AName) {
  FContext.SetWorkerStatus(FName, stUnknown, AName + " DB: " + ADB.DatabaseName());
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    try {
      ADB.Connect();
      Log(llInfo, "Executor thread connected to %s DB (%s).", AName, ADB.DatabaseName());
      return true;
    } catch (const std::exception& e) {
      Log(llWarn, "Executor connection attempt %d to %s DB failed: %s", attempt, AName,
          std::string(e.what()));
      FContext.SetWorkerStatus(FName, stWarning, e.what());
      // A stop does not wait for the remaining attempts.
      if (SleepFor(kConnectPauseMs)) return false;
    }
  }
  FContext.SetWorkerStatus(FName, stError, "Connection failed to " + AName);
  Log(llWarn, "Executor failed to connect to %s DB after 5 attempts.", AName);
  return false;
}

bool TReceiverExecutorThread::ExecuteBatch() {
  if (!FConnected) return false;
  if (FQueue.empty()) {
    // Rows held back are not "no new statements": the executor is waiting for them.
    if (!FHeldBack)
      Log(llInfo, "Executor thread for receiver %d: No new SQL statements to execute.", FReceiverID);
    return true;
  }
  const int32_t count = static_cast<int32_t>(FQueue.size());
  FContext.SetWorkerStatus(FName, stOK, Format("%d SQL statements", count));
  int32_t lastExecuted = 0;
  const TSQLItem* failing = nullptr;  // the logged statement that failed, if one did
  bool committed = false;
  FReceiverTr->Start();
  try {
    // Each logged text runs once: a prepared statement would cost two more round trips and keep nothing
    // worth reusing. Logged statements are replayed as they stand: a ":" in them is never a parameter.
    FReceiverDB->ExecuteImmediate(*FReceiverTr, "EXECUTE PROCEDURE set_replicating_now('1')");
    for (const TSQLItem& item : FQueue) {
      failing = &item;
      FReceiverDB->ExecuteImmediate(*FReceiverTr, item.SQL);
      lastExecuted = item.ID;
    }
    failing = nullptr;
    FReceiverTr->Commit();
    committed = true;

    TFbQuery query(*FSenderDB, *FSenderTr);
    FSenderTr->Start();
    query.SetSQL("UPDATE rpl_databases SET last_id = :LAST_EXECUTED_ID WHERE id = :DATABASE_ID");
    query.SetInt64("LAST_EXECUTED_ID", lastExecuted);
    query.SetInt64("DATABASE_ID", FReceiverID);
    query.ExecSQL();
    FSenderTr->Commit();
  } catch (const std::exception& e) {
    // A statement that fails fails at every retry and holds everything behind it: the line names its row,
    // so that an operator can find it. When the link broke or a call ran out of time, the statement was
    // not refused, and an operator must not go looking for a fault in it: only where the batch stopped is
    // said.
    const auto* error = dynamic_cast<const EFbError*>(&e);
    if (failing && error && error->IsConnectionLost())
      Log(llWarn, "Failed batch execution for receiver %d: %s (the batch stopped at rpl_log id %d)",
          FReceiverID, std::string(e.what()), failing->ID);
    else if (failing)
      Log(llWarn, "Failed batch execution for receiver %d: %s (rpl_log id %d: %s)", FReceiverID,
          std::string(e.what()), failing->ID, LogInput(failing->SQL));
    else
      Log(llWarn, "Failed batch execution for receiver %d: %s", FReceiverID, std::string(e.what()));
    FContext.SetWorkerStatus(FName, stError, std::string("Batch execution failed: ") + e.what());
    if (committed) FOwner.NoteUnrecordedLastID(FReceiverID, FReceiverDB->DatabaseName(), lastExecuted);
    RollbackQuietly(FReceiverTr.get());
    RollbackQuietly(FSenderTr.get());
    return false;
  }
  FOwner.AddSqlExecuted(FReceiverID, count, lastExecuted);
  FLastID = lastExecuted;
  FQueue.clear();
  FQueueBytes = 0;
  TrimLog();
  return true;
}

bool TReceiverExecutorThread::Replay(bool AReadLastID) {
  std::size_t loaded = 0;
  bool done;
  for (bool first = true;; first = false) {
    LoadQueue(first && AReadLastID);
    loaded += FQueueBytes;
    done = ExecuteBatch();
    if (!done || !FMore || Terminated()) break;
  }
  // The batches' memory went back to the allocator batch by batch; what a large backlog made it take from
  // the system goes back now, where a thread's pool would otherwise keep its peak for good.
  ReturnFreeMemoryAfter(loaded);
  return done;
}

void TReceiverExecutorThread::TrimLog() {
  // The batch is applied and recorded by now: a failed clean-up loses nothing, and it must not end the
  // executor. It is tried again at the next idle step, so that a quiet sender's log is cleaned up too, and
  // a connection that is gone shows at the next step. Every executor runs the same delete; rather than
  // queue up behind another one's, give way at once. The rows go a bounded number per statement, each in a
  // transaction of its own, so that no delete outlasts the call time-out however far the slowest receiver
  // moved (a receiver taken out of rpl_databases may release a week's log at once); what the time given
  // to one clean-up leaves is removed at the next one.
  FTrimPending = true;
  const TClock::time_point until = TClock::now() + std::chrono::milliseconds(kTrimBudgetMs);
  TFbQuery query(*FSenderDB, *FSenderTr);
  FSenderTr->SetLockTimeout(0);
  try {
    query.SetSQL("delete from rpl_log where id <= (select min(last_id) from rpl_databases) rows :TRIM_ROWS");
    int64_t deleted;
    do {
      FSenderTr->Start();
      query.SetInt64("TRIM_ROWS", kTrimRows);
      deleted = query.ExecSQL();
      FSenderTr->Commit();
    } while (deleted >= kTrimRows && TClock::now() < until && !Terminated());
    FTrimPending = deleted >= kTrimRows;
    FSenderTr->SetLockTimeout(-1);
  } catch (const std::exception& e) {
    FSenderTr->SetLockTimeout(-1);
    RollbackQuietly(FSenderTr.get());
    auto* error = dynamic_cast<const EFbError*>(&e);
    Log(error && error->IsConflict() ? llDebug : llWarn, "Log clean-up skipped for receiver %d: %s",
        FReceiverID, std::string(e.what()));
  }
}

bool TReceiverExecutorThread::CheckConnections() {
  if (!FSenderDB || !FSenderDB->Connected() || !FReceiverDB || !FReceiverDB->Connected()) return false;
  try {
    for (auto [db, tr] :
         {std::pair{FSenderDB.get(), FSenderTr.get()}, std::pair{FReceiverDB.get(), FReceiverTr.get()}}) {
      TFbQuery query(*db, *tr);
      tr->Start();
      query.SetSQL("SELECT 1 FROM RDB$DATABASE");
      query.Open();
      query.Close();
      tr->Commit();
    }
    return true;
  } catch (const std::exception& e) {
    // A stop breaks off the check on purpose: that is no failure to report.
    if (!Terminated())
      Log(llWarn, "Connection check failed for receiver %d: %s", FReceiverID, std::string(e.what()));
    RollbackQuietly(FSenderTr.get());
    RollbackQuietly(FReceiverTr.get());
    return false;
  }
}

void TReceiverExecutorThread::Execute() {
  try {
    Run();
  } catch (const std::exception& e) {
    // Without this line the executor would vanish from the status with no trace of why. Broken off by a
    // stop, it ends as told.
    if (!Terminated()) {
      Log(llError, "Executor for receiver %d ended by an error: %s", FReceiverID, std::string(e.what()));
      FOwner.ExecutorFailed(this);
    }
  }
  Finish();
}

void TReceiverExecutorThread::EndWith(TLogLevel ALevel, TFormatString<int32_t> AFormat, const char* AStatus) {
  Log<int32_t>(ALevel, AFormat, FReceiverID);
  FContext.SetWorkerStatus(FName, stError, AStatus);
  // Off the live list at once, so that no wake reaches it; the receiver gets a fresh executor once its
  // retry interval is over.
  FOwner.ExecutorFailed(this);
}

void TReceiverExecutorThread::Run() {
  Log(llInfo, "Executor thread for receiver %d started.", FReceiverID);
  const int64_t idleLimit = IdleLimitMs(FIdleTimeout);
  // Connected here, on the executor's own thread: a receiver that does not answer holds only its executor.
  if (ConnectDatabase(*FSenderDB, "Sender") && ConnectDatabase(*FReceiverDB, "Receiver"))
    FConnected.store(true, std::memory_order_release);
  if (!FConnected) {
    if (Terminated()) return;  // a stop came while connecting
    Log(llWarn, "Initial connection failed");
    FContext.SetWorkerStatus(FName, stError, "Initial connection failed");
    return EndWith(llWarn, "Executor for receiver %d not connected on start. Terminating.",
                   "Not connected on start");
  }
  FWatchWriters = SeesEveryAttachment();
  Log(llInfo, "Loading initial SQL queue");
  FContext.SetWorkerStatus(FName, stOK, "Loading initial SQL queue");
  // Start from the receiver's last_id as recorded now, not as the worker last saw it: an earlier executor
  // may have replayed further since.
  if (!Replay(true)) {
    return EndWith(llWarn, "Initial batch execution failed for receiver %d. Terminating.",
                   "Initial batch failed");
  }
  int64_t idle = 0;
  while (!Terminated()) {
    FContext.SetWorkerStatus(FName, stOK,
                             Format("Timeout in %lld s", static_cast<long long>((idleLimit - idle) / 1000)));
    int waitMs = kWaitStepMs;
    if (FHeldBack) {
      auto untilRecheck = std::chrono::ceil<std::chrono::milliseconds>(FRecheckAt - TClock::now()).count();
      waitMs = static_cast<int>(std::clamp<int64_t>(untilRecheck, 0, kWaitStepMs));
    }
    TWaitResult result = FWakeEvent.WaitFor(waitMs);
    // Rows held back are looked at again when their time comes, event or not.
    const bool recheck = result == TWaitResult::wrTimeout && FHeldBack && TClock::now() >= FRecheckAt;
    if (result == TWaitResult::wrSignaled || recheck) {
      idle = 0;
      if (result == TWaitResult::wrSignaled) {
        FWakeEvent.ResetEvent();
        Log(llDebug, "Executor for receiver %d woken up for new work.", FReceiverID);
      }
      if (!Replay(false)) {
        EndWith(llWarn, "Batch execution failed for receiver %d. Terminating.", "Batch execution failed");
        break;
      }
    } else if (result == TWaitResult::wrTimeout) {
      if (FHeldBack) continue;  // not idle: rows are waiting for their time
      idle += kWaitStepMs;
      if (idle >= idleLimit) {
        // A wake that came in just now must not be lost with this executor: serve it first.
        FContext.SetWorkerStatus(FName, stError, "Idle timeout");
        if (!FOwner.RetireExecutor(this)) continue;  // the entry leaves with it
        Log(llInfo, "Executor for receiver %d idle timeout after %lld ms. Terminating.", FReceiverID,
            static_cast<long long>(idleLimit));
        break;
      }
      if (FTrimPending) TrimLog();
      if (!CheckConnections()) {
        if (Terminated()) break;
        EndWith(llWarn, "Connection check failed for receiver %d during idle. Terminating.",
                "Connection check failed");
        break;
      }
    } else if (result == TWaitResult::wrError) {
      EndWith(llError, "Wait for event failed for receiver %d. Terminating.", "Event wait error");
      break;
    }
  }
  Log(llInfo, "Executor thread for receiver %d stopped.", FReceiverID);
}

void TReceiverExecutorThread::Finish() {
  FOwner.UnregisterExecutor(this);
  // A batch left by a failure may be large.
  const std::size_t queued = FQueueBytes;
  FQueue = {};
  FQueueBytes = 0;
  ReturnFreeMemoryAfter(queued);
  // The connection objects stay until the executor is freed: the worker may still abort them meanwhile.
  RollbackQuietly(FReceiverTr.get());
  DisconnectQuietly(FReceiverDB.get());
  RollbackQuietly(FReadTr.get());
  RollbackQuietly(FSenderTr.get());
  DisconnectQuietly(FSenderDB.get());
}

}  // namespace kovira::tervik
