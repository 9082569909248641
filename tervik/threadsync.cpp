#include "tervik/threadsync.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "fbclient/fbconnection.h"
#include "fbclient/fberror.h"
#include "fbclient/fbevents.h"
#include "fbclient/fbquery.h"
#include "fbclient/fbtransaction.h"
#include "framework/jsontext.h"
#include "framework/logger.h"
#include "tervik/receiverexecutor.h"
#include "tervik/replconnection.h"

namespace kovira::tervik {

namespace {

constexpr const char* kEventName = "replicate";
constexpr int kWaitStepMs = 1000;
constexpr int kRetryStepMs = 250;

}  // namespace

TDBWorkerThread::TDBWorkerThread(TSharedAppContext& AContext, TReplicationSettings ASettings)
    : FContext(AContext), FSettings(std::move(ASettings)) {
  FDatabase = std::make_unique<TFbConnection>();
  FTransaction = std::make_unique<TFbTransaction>(*FDatabase);
  FEvents = std::make_unique<TFbEvents>(*FDatabase);
  FEvents->SetNames({kEventName});
  FEvents->SetCallback([this](const std::string& AName, int32_t ACount) { EventAlert(AName, ACount); });
}

TDBWorkerThread::~TDBWorkerThread() {
  Terminate();
  WaitFor();
  {
    TMutexLock guard(FExecutorLock);
    Log(llDebug, "TDBWorkerThread.Destroy: Terminating %d executor threads.",
        static_cast<int>(FExecutors.size()));
    for (TReceiverExecutorThread* executor : FExecutors) executor->Terminate();
  }
  ReapExecutors(true);
  Log(llDebug, "TDBWorkerThread.Destroy: All executor threads have terminated.");
  TTimedLockGuard guard(FDatabaseLock);
  if (FEvents) FEvents->Cancel();
  FEvents.reset();
  RollbackQuietly(FTransaction.get());
  FTransaction.reset();
  DisconnectQuietly(FDatabase.get());
  FDatabase.reset();
}

void TDBWorkerThread::Terminate() {
  TThread::Terminate();
  {
    TMutexLock guard(FExecutorLock);
    if (!FStopAsked) FStopAsked = TClock::now();
    // Executors finish what they do (a last load and replay) and end; the destructor breaks off those that
    // cannot.
    for (TReceiverExecutorThread* executor : FExecutors) executor->Terminate();
  }
  // Nothing the worker or a request does on the sending connection is worth waiting for once the service
  // stops: the worker reads and pings, and a request's transaction is rolled back by the server.
  if (FDatabase) FDatabase->Abort();
  TMutexLock guard(FApiLock);
  for (TFbConnection* connection : FApiConnections) connection->Abort();
}

void TDBWorkerThread::Execute() {
  while (!Terminated()) {
    try {
      if (!FSenderConnected) {
        ConnectSender();
        if (Terminated()) break;
        LoadReceivers();
        {
          TTimedLockGuard guard(FDatabaseLock);
          FEvents->Register();
        }
        Log(llInfo, "Subscribed to database events.");
        StartPendingExecutors();
      }
      TClock::time_point nextPendingCheck =
          TClock::now() + std::chrono::milliseconds(RetryDelayMs(FSettings.RetryInterval));
      bool waitFailed = false;
      while (!Terminated() && FSenderConnected) {
        TWaitResult result = FSignal.WaitFor(kWaitStepMs);
        ReapExecutors(false);
        if (result == TWaitResult::wrSignaled) {
          ProcessEvents();
        } else if (result == TWaitResult::wrTimeout) {
          // A lost connection stops the event deliveries without a word: only a round trip shows it.
          PingSender();
        } else if (result == TWaitResult::wrError) {
          Log(llError, "Event wait failed. Breaking connection loop.");
          waitFailed = true;
          break;
        }
        // Receivers left behind by a failed batch, or rows a notification did not cover, are served without
        // waiting for the next change on the sender; a receiver that failed, as soon as it may be tried
        // again.
        if (!Terminated() && FSenderConnected && (TClock::now() >= nextPendingCheck || TakeDueRetries())) {
          StartPendingExecutors();
          nextPendingCheck = TClock::now() + std::chrono::milliseconds(RetryDelayMs(FSettings.RetryInterval));
        }
      }
      if (!Terminated() && waitFailed && FSenderConnected) {
        DisconnectSender();
        Log(llWarn, "Connection to sender database lost unexpectedly.");
      }
    } catch (const std::exception& e) {
      FConnecting = false;
      // During a stop the work was broken off on purpose: nothing to report.
      if (!Terminated()) {
        Log(llError, "Database connection error: %s", std::string(e.what()));
        FContext.SetWorkerStatus(kWorkerName, stError, e.what());
      }
      DisconnectSender();
    }
    if (!Terminated()) RetryDelay();
  }
  FContext.RemoveWorker(kWorkerName);
}

void TDBWorkerThread::ConnectSender() {
  // Leftovers of a lost connection (a registration, a transaction) must go before a new attempt.
  DisconnectSender();
  FConnecting = true;
  FContext.SetWorkerStatus(kWorkerName, stUnknown, FSettings.Dsn);
  Log(llInfo, "Attempting to connect to sender database %s...", FSettings.Dsn);
  {
    TTimedLockGuard guard(FDatabaseLock);
    PrepareConnection(*FDatabase, FSettings.Dsn, FSettings.User, FSettings.Password, FSettings.ConnectTimeout,
                      FSettings.SenderCallTimeoutMs);
    FDatabase->Connect();
    FSenderConnected = true;
  }
  FConnecting = false;
  Log(llInfo, "Sender DB connected.");
  FContext.SetWorkerStatus(kWorkerName, stOK, "Listening for events");
}

void TDBWorkerThread::DisconnectSender() {
  TTimedLockGuard guard(FDatabaseLock);
  FEvents->Cancel();
  RollbackQuietly(FTransaction.get());
  DisconnectQuietly(FDatabase.get());
  FSenderConnected = false;
}

bool TDBWorkerThread::PingSender() {
  TTimedLockGuard guard(FDatabaseLock);
  bool alive = FDatabase->Ping();
  FSenderConnected = alive && FDatabase->Connected();
  return FSenderConnected;
}

void TDBWorkerThread::RetryDelay() {
  const int64_t delayMs = RetryDelayMs(FSettings.RetryInterval);
  FContext.SetWorkerStatus(kWorkerName, stWarning,
                           Format("Next attempt in %lld s", static_cast<long long>(delayMs / 1000)));
  Log(llWarn, "Retrying connection in %lld seconds...", static_cast<long long>(delayMs / 1000));
  for (int64_t slept = 0; slept < delayMs && !Terminated(); slept += kRetryStepMs) {
    ReapExecutors(false);
    SleepFor(kRetryStepMs);
  }
}

void TDBWorkerThread::EventAlert(const std::string& AEventName, int32_t ACount) {
  {
    TMutexLock guard(FEventLock);
    FEventQueue.emplace_back(AEventName, ACount);
    FContext.AddWorkerEvents(kWorkerName, ACount);
  }
  FSignal.SetEvent();
}

void TDBWorkerThread::ProcessEvents() {
  std::size_t count;
  {
    TMutexLock guard(FEventLock);
    count = FEventQueue.size();
    FEventQueue.clear();
  }
  if (count == 0) return;
  Log(llInfo, "Processing %d DB Event(s)...", static_cast<int>(count));
  // A notification does not say which receiver it concerns: every receiver gets a wake.
  for (const TDBReceiver& receiver : Receivers()) WakeOrCreateExecutor(receiver);
}

void TDBWorkerThread::LoadReceivers() {
  TDBReceiverList receivers;
  {
    TTimedLockGuard guard(FDatabaseLock);
    TFbQuery query(*FDatabase, *FTransaction);
    try {
      FTransaction->Start();
      query.SetSQL("SELECT id, dbname, dbuser, dbpass, last_id FROM rpl_databases");
      query.Open();
      while (!query.Eof()) {
        TDBReceiver receiver;
        receiver.ID = query.FieldByName("id").AsInteger();
        receiver.DBName = query.FieldByName("dbname").AsString();
        receiver.DBUser = query.FieldByName("dbuser").AsString();
        receiver.DBPass = query.FieldByName("dbpass").AsString();
        receiver.LastID = query.FieldByName("last_id").AsInteger();
        receivers.push_back(std::move(receiver));
        query.Next();
      }
      query.Close();
      FTransaction->Commit();
    } catch (...) {
      RollbackQuietly(FTransaction.get());
      throw;
    }
  }
  TMutexLock guard(FReceiversLock);
  FReceivers = std::move(receivers);
}

void TDBWorkerThread::StartPendingExecutors() {
  TDBReceiverList receivers = Receivers();
  if (receivers.empty()) return;
  std::vector<int32_t> pending;
  {
    TTimedLockGuard guard(FDatabaseLock);
    TFbQuery query(*FDatabase, *FTransaction);
    try {
      FTransaction->Start();
      query.SetSQL(
          "SELECT d.id FROM rpl_databases d WHERE EXISTS (SELECT 1 FROM rpl_log l WHERE l.id > d.last_id)");
      query.Open();
      while (!query.Eof()) {
        pending.push_back(query.Field(0).AsInteger());
        query.Next();
      }
      query.Close();
      FTransaction->Commit();
    } catch (...) {
      RollbackQuietly(FTransaction.get());
      throw;
    }
  }
  for (const TDBReceiver& receiver : receivers) {
    if (Terminated()) return;
    if (std::find(pending.begin(), pending.end(), receiver.ID) == pending.end()) continue;
    // An executor from before a lost connection may still serve this receiver: wake it rather than
    // start a second one that would replay the same statements.
    WakeOrCreateExecutor(receiver, true);
  }
}

bool TDBWorkerThread::WakeExecutor(int32_t AID) {
  for (TReceiverExecutorThread* executor : FExecutors) {
    if (executor->ReceiverID() == AID && !executor->Terminated()) {
      executor->Wake();
      return true;
    }
  }
  return false;
}

bool TDBWorkerThread::TakeDueRetries() {
  const TClock::time_point now = TClock::now();
  TMutexLock guard(FExecutorLock);
  return std::erase_if(FRetryAt, [&](const auto& AEntry) { return AEntry.second <= now; }) > 0;
}

void TDBWorkerThread::WakeOrCreateExecutor(const TDBReceiver& AReceiver, bool ALogPending) {
  {
    TMutexLock guard(FExecutorLock);
    if (WakeExecutor(AReceiver.ID)) return;
    // A receiver that failed lately (one that does not answer, a statement it refuses) is not tried at
    // every change on the sender: each try would cost it connection attempts and the log lines of a
    // failure.
    auto retry = FRetryAt.find(AReceiver.ID);
    if (retry != FRetryAt.end()) {
      if (TClock::now() < retry->second) return;
      FRetryAt.erase(retry);
    }
  }
  if (Terminated()) return;
  if (ALogPending) Log(llInfo, "Receiver %d has pending RPL_LOG records. Starting executor.", AReceiver.ID);
  TOwnedThread<TReceiverExecutorThread> executor(
      new TReceiverExecutorThread(AReceiver, *this, FSettings, FContext));
  // Registered before it starts: an executor that ends at once unregisters what is there to unregister.
  RegisterExecutor(executor.get());
  try {
    executor->Start();
  } catch (...) {
    UnregisterExecutor(executor.get());
    FContext.RemoveWorker(executor->Name());
    throw;
  }
  FExecutorObjects.Add(std::move(executor));
}

void TDBWorkerThread::ReapExecutors(bool AAll) {
  if (AAll) {
    // Executors end by themselves once told to; those held by a database that does not answer are broken
    // off when the stop's grace is over, so that the stop ends in bounded time.
    TClock::time_point graceEnd;
    {
      TMutexLock guard(FExecutorLock);
      graceEnd = FStopAsked.value_or(TClock::now()) + std::chrono::milliseconds(kExecutorStopGraceMs);
    }
    for (;;) {
      bool allEnded = true;
      FExecutorObjects.ForEach([&](TReceiverExecutorThread& AExecutor) { allEnded &= AExecutor.Finished(); });
      if (allEnded) break;
      if (TClock::now() >= graceEnd) {
        FExecutorObjects.ForEach([](TReceiverExecutorThread& AExecutor) {
          if (!AExecutor.Finished()) AExecutor.AbortConnections();
        });
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Joins every executor (outside the list's lock: an ending executor still unregisters).
    FExecutorObjects.Clear();
    return;
  }
  // A retired executor is off the live list but may still be closing its connections: only those whose
  // thread has ended go.
  FExecutorObjects.Reap();
}

void TDBWorkerThread::RegisterExecutor(TReceiverExecutorThread* AExecutor) {
  {
    TMutexLock guard(FExecutorLock);
    FExecutors.push_back(AExecutor);
  }
  IncExecCalls(AExecutor->ReceiverID());
}

void TDBWorkerThread::UnregisterExecutor(TReceiverExecutorThread* AExecutor) {
  TMutexLock guard(FExecutorLock);
  auto it = std::find(FExecutors.begin(), FExecutors.end(), AExecutor);
  if (it == FExecutors.end()) return;  // retired earlier, its status entry with it
  FExecutors.erase(it);
  FContext.RemoveWorker(AExecutor->Name());
}

void TDBWorkerThread::ExecutorFailed(TReceiverExecutorThread* AExecutor) {
  TMutexLock guard(FExecutorLock);
  // Both at once: a notification in between would find neither the executor nor the wait.
  RetireLocked(AExecutor);
  FRetryAt[AExecutor->ReceiverID()] =
      TClock::now() + std::chrono::milliseconds(RetryDelayMs(FSettings.RetryInterval));
}

bool TDBWorkerThread::RetireExecutor(TReceiverExecutorThread* AExecutor) {
  TMutexLock guard(FExecutorLock);
  // Wakes are given under this lock, so a wake either shows here or finds the executor gone.
  if (AExecutor->WakePending() && !AExecutor->Terminated()) return false;
  RetireLocked(AExecutor);
  return true;
}

void TDBWorkerThread::RetireLocked(TReceiverExecutorThread* AExecutor) {
  auto it = std::find(FExecutors.begin(), FExecutors.end(), AExecutor);
  if (it != FExecutors.end()) {
    FExecutors.erase(it);
    // Removed while the executor is still the receiver's only one: once it is off the list a successor
    // may register under the same name, and its entry must survive this executor's end.
    FContext.RemoveWorker(AExecutor->Name());
  }
}

void TDBWorkerThread::IncExecCalls(int32_t AID) {
  TMutexLock guard(FReceiversLock);
  for (TDBReceiver& receiver : FReceivers) {
    if (receiver.ID == AID) {
      ++receiver.ExecCalls;
      return;
    }
  }
}

void TDBWorkerThread::AddSqlExecuted(int32_t AID, int32_t ACount, int32_t ALastID) {
  TMutexLock guard(FReceiversLock);
  auto unrecorded = FUnrecorded.find(AID);
  if (unrecorded != FUnrecorded.end() && unrecorded->second.second <= ALastID) FUnrecorded.erase(unrecorded);
  for (TDBReceiver& receiver : FReceivers) {
    if (receiver.ID == AID) {
      receiver.SQLExecuted += ACount;
      receiver.LastID = ALastID;
      return;
    }
  }
}

void TDBWorkerThread::NoteUnrecordedLastID(int32_t AID, const std::string& ADBName, int32_t ALastID) {
  TMutexLock guard(FReceiversLock);
  FUnrecorded[AID] = {ADBName, ALastID};
}

std::optional<int32_t> TDBWorkerThread::UnrecordedLastID(int32_t AID, const std::string& ADBName) {
  TMutexLock guard(FReceiversLock);
  auto unrecorded = FUnrecorded.find(AID);
  if (unrecorded == FUnrecorded.end() || unrecorded->second.first != ADBName) return std::nullopt;
  return unrecorded->second.second;
}

TDBReceiverList TDBWorkerThread::Receivers() {
  TMutexLock guard(FReceiversLock);
  return FReceivers;
}

int TDBWorkerThread::LiveExecutorCount() {
  TMutexLock guard(FExecutorLock);
  return static_cast<int>(FExecutors.size());
}

}  // namespace kovira::tervik
