#include "tervik/threadsync.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <typeinfo>

#include "fbclient/fbconnection.h"
#include "fbclient/fberror.h"
#include "fbclient/fbevents.h"
#include "fbclient/fbquery.h"
#include "fbclient/fbtransaction.h"
#include "framework/jsontext.h"
#include "framework/logger.h"

namespace kovira {

namespace {

constexpr const char* kEventName = "replicate";
constexpr const char* kCharSet = "WIN1251";
constexpr int kWaitStepMs = 1000;
constexpr int kConnectAttempts = 5;
constexpr int kConnectPauseMs = 1000;
constexpr int kRetryStepMs = 250;
// While the log holds rows back (behind an open transaction on the sender), how often an executor looks
// again without an event: a commit posts one, a rollback does not.
constexpr int kHeldRecheckMs = 1000;
// While a gap holds rows back, how often an executor looks at the statements at work on the sender: the
// look costs the server a snapshot of every attachment's state.
constexpr int kWatchIntervalMs = 1000;
// GapGraceMs (used only where the monitoring tables hide the other attachments) defaults to 2 s: measured
// against overlapping writers on one server, a row arrived up to 0.3 s after the rows above it had been
// committed (its writer had taken the id, but not yet stored the row); the grace is several times that, and
// delays only the rows behind an id whose writer rolled back. A writer stalled longer than that inside its
// insert loses its row on such a connection.

// The defaults of TReplicationSettings' bounded waits, and why:
// - ConnectTimeout 3 s: the stop of the service must end within 5 s, and a connection attempt (the worker's,
//   or an executor's being created on the worker's thread) cannot be broken off, only timed out. The time-out
//   holds for each answer of an attach, not for the whole of it, so a slow but answering network still
//   connects.
// - SenderCallTimeoutMs 10 s: a healthy sender answers the worker's ping and the set-up's and history
//   check's statements well within a second; a sender silent for ten of the worker's once-a-second pings is
//   taken as gone and connected again. An API request waits at most half of it for the connection and then
//   this long for its own call, so it answers within 15 s, before the usual HTTP clients give up.
// - ExecutorCallTimeoutMs 30 s: a replayed statement (a table without a key is matched by a scan) or the
//   commit of a large batch may take seconds; past this the batch fails and is replayed later.
#if !defined(__clang__)  // Clang 14 cannot build the settings' texts at compile time; GCC checks it
static_assert(TReplicationSettings{}.ConnectTimeout * 1000 < 5000);
#endif

void PrepareConnection(TFbConnection& ADB, const std::string& AName, const std::string& AUser,
                       const std::string& APassword, int32_t AConnectTimeout, int32_t ACallTimeoutMs) {
  ADB.SetDatabaseName(AName);
  ADB.SetParam("user_name", AUser);
  ADB.SetParam("password", APassword);
  ADB.SetParam("lc_ctype", kCharSet);
  ADB.SetParam("connect_timeout", AConnectTimeout > 0 ? std::to_string(AConnectTimeout) : std::string());
  ADB.SetCallTimeout(ACallTimeoutMs);
}

void RollbackQuietly(TFbTransaction* ATransaction) {
  if (!ATransaction) return;
  try {
    if (ATransaction->Active()) ATransaction->Rollback();
  } catch (...) {
    // The connection may be gone; the server drops the transaction with it.
  }
}

void DisconnectQuietly(TFbConnection* ADB) {
  if (!ADB) return;
  try {
    ADB->Disconnect();
  } catch (...) {
  }
}

// The unqualified name of an exception's type, as the set-up's error body shows it.
std::string ClassName(const std::exception& AError) {
  const char* mangled = typeid(AError).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  auto pos = name.rfind("::");
  return pos == std::string::npos ? name : name.substr(pos + 2);
}

struct TRplTable {
  const char* Name;
  int32_t IsDocHeader;
};

constexpr TRplTable kRplTables[] = {
    {"cr_group_tags", 0}, {"cr_tovar_tags", 0},
    {"c_docum", 0},       {"c_eanserial", 0},
    {"c_grouptovar", 0},  {"inc_delivery", 1},
    {"inc_order", 1},     {"inc_price", 0},
    {"inc_return", 1},    {"int_move", 1},
    {"int_off", 1},       {"int_revision", 1},
    {"m_money", 0},       {"out_bill", 1},
    {"out_check", 1},     {"out_delivery", 1},
    {"out_order", 1},     {"out_return", 1},
    {"r_banks", 0},       {"r_cachedesks", 0},
    {"r_contragents", 0}, {"r_contragents_subtypes", 0},
    {"r_currencies", 0},  {"r_currency_courses", 0},
    {"r_groups", 0},      {"r_prices", 0},
    {"r_storages", 0},    {"r_tovar", 0},
    {"r_workers", 0},     {"s_cash", 0},
    {"s_discounts", 0},   {"s_netmarket", 0},
    {"s_selections", 0},  {"s_tovarcredyt", 0},
    {"tag_names", 0},     {"tag_values", 0},
};
static_assert(std::size(kRplTables) == 36);

}  // namespace

void TTimedLock::lock() {
  std::unique_lock<std::mutex> lock(FLock);
  FFree.wait(lock, [this] { return !FHeld; });
  FHeld = true;
}

bool TTimedLock::try_lock() {
  std::lock_guard<std::mutex> guard(FLock);
  if (FHeld) return false;
  FHeld = true;
  return true;
}

bool TTimedLock::try_lock_for(std::chrono::milliseconds ATimeout) {
  std::unique_lock<std::mutex> lock(FLock);
  if (!FFree.wait_for(lock, ATimeout, [this] { return !FHeld; })) return false;
  FHeld = true;
  return true;
}

void TTimedLock::unlock() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FHeld = false;
  }
  FFree.notify_one();
}

int64_t RetryDelayMs(int32_t ARetryInterval) {
  return ARetryInterval > 0 ? static_cast<int64_t>(ARetryInterval) * 1000 : 10000;
}

int64_t IdleLimitMs(int32_t AIdleTimeout) {
  // Held unsigned like the original setting's 32-bit millisecond count, so that a negative time-out still
  // means several weeks; a positive one is never cut short by the 32 bits.
  if (AIdleTimeout < 0) return static_cast<uint32_t>(static_cast<int64_t>(AIdleTimeout) * 1000);
  return static_cast<int64_t>(AIdleTimeout) * 1000;
}

// ---------------------------------------------------------------------------------------------------
// TReceiverExecutorThread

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
      FGapWarnMs(ASettings.GapWarnMs) {
  // A stop that comes while the connections are made or the first queue is read breaks them off.
  FOwner.SetConstructing(this);
  try {
    {
      std::lock_guard<std::mutex> guard(FConnectionsLock);
      FSenderDB = std::make_unique<TFbConnection>();
      FReceiverDB = std::make_unique<TFbConnection>();
      if (FAbortRequested) {
        FSenderDB->Abort();
        FReceiverDB->Abort();
      }
    }
    PrepareConnection(*FSenderDB, ASettings.Dsn, ASettings.User, ASettings.Password, ASettings.ConnectTimeout,
                      ASettings.ExecutorCallTimeoutMs);
    FSenderTr = std::make_unique<TFbTransaction>(*FSenderDB);
    FReadTr = std::make_unique<TFbTransaction>(*FSenderDB, fiReadCommittedNoRecVersion);
    FReadTr->SetLockTimeout(0);
    FReadTr->SetReadOnly(true);
    PrepareConnection(*FReceiverDB, AReceiver.DBName, AReceiver.DBUser, AReceiver.DBPass,
                      ASettings.ConnectTimeout, ASettings.ExecutorCallTimeoutMs);
    FReceiverTr = std::make_unique<TFbTransaction>(*FReceiverDB);

    FConnected = ConnectDatabase(*FSenderDB, "Sender") && ConnectDatabase(*FReceiverDB, "Receiver");
    if (FConnected) {
      FWatchWriters = SeesEveryAttachment();
      Log(llInfo, "Loading initial SQL queue");
      FContext.SetWorkerStatus(FName, stOK, "Loading initial SQL queue");
      // Start from the receiver's last_id as recorded now, not as read when the worker connected: an
      // earlier executor of this connection may have replayed further since.
      LoadQueue(true);
    } else {
      Log(llWarn, "Initial connection failed");
      FContext.SetWorkerStatus(FName, stError, "Initial connection failed");
    }
  } catch (...) {
    FOwner.SetConstructing(nullptr);
    FContext.RemoveWorker(FName);
    RollbackQuietly(FReceiverTr.get());
    DisconnectQuietly(FReceiverDB.get());
    RollbackQuietly(FReadTr.get());
    RollbackQuietly(FSenderTr.get());
    DisconnectQuietly(FSenderDB.get());
    throw;
  }
  FOwner.SetConstructing(nullptr);
}

TReceiverExecutorThread::~TReceiverExecutorThread() {
  // The thread has ended (the worker joins it before freeing); Finish has closed everything.
  WaitFor();
}

void TReceiverExecutorThread::AbortConnections() {
  std::lock_guard<std::mutex> guard(FConnectionsLock);
  FAbortRequested = true;
  if (FSenderDB) FSenderDB->Abort();
  if (FReceiverDB) FReceiverDB->Abort();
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
      // The attempts run on the worker's thread: a stop must not wait for the remaining ones.
      if (!FOwner.PauseUnlessTerminated(kConnectPauseMs)) return false;
    }
  }
  FContext.SetWorkerStatus(FName, stError, "Connection failed to " + AName);
  Log(llWarn, "Executor failed to connect to %s DB after 5 attempts.", AName);
  return false;
}

void TReceiverExecutorThread::LoadQueue(bool AReadLastID) {
  if (AReadLastID) {
    TFbQuery query(*FSenderDB, *FSenderTr);
    try {
      FSenderTr->Start();
      query.SetSQL("SELECT last_id FROM rpl_databases WHERE id = :DATABASE_ID");
      query.SetInt64("DATABASE_ID", FReceiverID);
      query.Open();
      if (!query.Eof()) FLastID = query.FieldByName("last_id").AsInteger();
      query.Close();
      FSenderTr->Commit();
    } catch (...) {
      RollbackQuietly(FSenderTr.get());
      throw;
    }
  }

  // The log's ids are taken when a change is made, not when it commits, so the rows become visible out of
  // id order. What the read finds:
  //   - a row of a transaction still open: the read stops there (ReadLog);
  //   - a gap, an id missing below a row that is there: its writer may have taken the id and not yet stored
  //     the row, or may have failed or rolled back, and the read cannot tell which. The gap is held until
  //     it is known to be final, and the rows above it wait.
  // Why a gap is final once the statements at work when it was seen have ended (each step checked against
  // Firebird 3.0 with an insert held inside a BEFORE INSERT trigger of rpl_log, by a lock wait and by a
  // long loop):
  //   1. An id is taken by the insert statement that stores its row, before the row is stored (before the
  //      BEFORE INSERT triggers run), from rpl_log's identity, which counts up outside any transaction (the
  //      logging triggers never give an id of their own).
  //   2. An id G missing below a row H that the read found was taken before H, and H before the read. The
  //      statement that took G was therefore at work before the read, in a read-write transaction (a
  //      read-only one cannot write, not even through an autonomous transaction) that started before the
  //      read.
  //   3. The look at MON$STATEMENTS after that read (WatchWriters) lists every statement of another
  //      attachment at work (MON$STATE 1, also while it waits for a lock or runs a slow function) in a
  //      read-write transaction older than the look's own. If G's taker is still at work, it is among
  //      them. A statement that has ended, or runs again (with a new MON$TIMESTAMP), is no longer it. A
  //      statement paused between fetches (MON$STATE 2) is between the statements of a procedure, never
  //      inside an insert.
  //   4. Once none of them is at work, the taker has ended: its row is stored (a read without record
  //      versions then stops at it while its transaction is open, and finds it once committed) or it never
  //      will be (the statement failed, or the transaction rolled back). A read after that look that still
  //      finds G missing finds it missing for good.
  // Our own attachment is left out (its transaction is the look's own); the service's other attachments
  // never write rpl_log and only hold a gap for the length of one of their statements. The monitoring tables
  // go on showing a statement that has waited for a lock as at work until its attachment's next call: that
  // holds a gap longer, never shorter. Where the monitoring tables do not show this user the other
  // attachments, a gap is passed GapGraceMs after it was first seen instead.
  std::vector<TSQLItem> rows;
  bool blocked = false;
  ReadLog(rows, blocked);
  TClock::time_point now = TClock::now();
  std::size_t keep = ReplayableRows(rows, now);
  // The first gap that holds rows back, by its first missing id.
  auto heldGap = [&] {
    return keep == 0 ? static_cast<int64_t>(FLastID) + 1 : rows[keep - 1].ID + int64_t{1};
  };
  // A look at the sender that finds the held gap's writers done settles it for the reads that follow the
  // look, not for the one before it (its writer may have stored the row in between): read again.
  if (keep < rows.size() && FWatchWriters && now >= FNextWatch && WatchWriters() &&
      FGaps.at(heldGap()).Writers.empty()) {
    ReadLog(rows, blocked);
    now = TClock::now();
    keep = ReplayableRows(rows, now);
  }

  FHeldBack = blocked || keep < rows.size();
  FRecheckAt = blocked ? now + std::chrono::milliseconds(kHeldRecheckMs) : TClock::time_point::max();
  if (keep < rows.size()) {
    const TGap& gap = FGaps.at(heldGap());
    const TClock::time_point due =
        FWatchWriters ? std::max(now, FNextWatch) : gap.SeenAt + std::chrono::milliseconds(FGapGraceMs);
    FRecheckAt = std::min(FRecheckAt, due);
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(keep), rows.end());
  // Gaps behind what is about to be replayed are settled.
  const int64_t lastKept = rows.empty() ? FLastID : rows.back().ID;
  FGaps.erase(FGaps.begin(), FGaps.upper_bound(lastKept));
  for (TSQLItem& item : rows) FQueue.push_back(std::move(item));
}

void TReceiverExecutorThread::ReadLog(std::vector<TSQLItem>& ARows, bool& ABlocked) {
  // The read fails at the first row that a transaction still open on the sender has written, after
  // handing over the rows before it.
  ARows.clear();
  ABlocked = false;
  TFbQuery query(*FSenderDB, *FReadTr);
  try {
    FReadTr->Start();
    // ">= last + 1" rather than "> last": the index scan of ">" visits the row at the bound itself, which
    // another executor's clean-up may be deleting, and a read without record versions stops at it.
    query.SetSQL("SELECT id, rpl_sql FROM rpl_log WHERE id >= :FIRST_ID ORDER BY id");
    query.SetInt64("FIRST_ID", static_cast<int64_t>(FLastID) + 1);
    try {
      for (query.Open(); !query.Eof(); query.Next())
        ARows.emplace_back(query.FieldByName("id").AsInteger(), query.FieldByName("rpl_sql").AsString());
    } catch (const EFbError& e) {
      if (!e.IsConflict()) throw;
      ABlocked = true;
    }
    query.Close();
    FReadTr->Commit();
  } catch (...) {
    RollbackQuietly(FReadTr.get());
    throw;
  }
}

std::size_t TReceiverExecutorThread::ReplayableRows(const std::vector<TSQLItem>& ARows,
                                                    TClock::time_point ANow) {
  // Every gap in the read is noted, so that gaps seen together are watched (or timed) together.
  std::size_t keep = ARows.size();
  int64_t expected = static_cast<int64_t>(FLastID) + 1;
  for (std::size_t i = 0; i < ARows.size(); ++i) {
    if (ARows[i].ID != expected) {
      auto [it, firstSeen] = FGaps.try_emplace(expected);
      TGap& gap = it->second;
      if (firstSeen) gap.SeenAt = ANow;
      const bool settled = FWatchWriters ? gap.Watched && gap.Writers.empty()
                                         : ANow >= gap.SeenAt + std::chrono::milliseconds(FGapGraceMs);
      if (keep == ARows.size() && !settled) {
        keep = i;
        if (FWatchWriters && gap.Watched && !gap.Warned &&
            ANow - gap.SeenAt >= std::chrono::milliseconds(FGapWarnMs)) {
          // Held this long, the wait is worth a line: an attachment that hangs inside a statement (or keeps a
          // statement that waited for a lock shown as at work) holds the replay, and is named here.
          gap.Warned = true;
          std::set<int64_t> attachments;
          for (const TStatementRun& writer : gap.Writers) attachments.insert(writer.Attachment);
          std::string names;
          for (int64_t attachment : attachments)
            names += (names.empty() ? "" : ", ") + std::to_string(attachment);
          Log(llWarn,
              "Executor for receiver %d: rpl_log id %lld has been missing for %lld s; the rows above it wait "
              "until the statements that were at work on the sending database when it went missing end "
              "(attachments %s).",
              FReceiverID, static_cast<long long>(expected),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::seconds>(ANow - gap.SeenAt).count()),
              names);
        }
      }
    }
    expected = static_cast<int64_t>(ARows[i].ID) + 1;
  }
  return keep;
}

bool TReceiverExecutorThread::SeesEveryAttachment() {
  // Firebird shows a user only the attachments of that same user name, unless the user is SYSDBA, the
  // database's owner or holds the RDB$ADMIN role: taken from the user's identity, and proven by any
  // attachment of another user in sight (the server's own, such as its cache writer, where it has them).
  std::string user;
  bool sees = false;
  TFbQuery query(*FSenderDB, *FReadTr);
  try {
    FReadTr->Start();
    query.SetSQL(
        "SELECT CURRENT_USER, CASE WHEN CURRENT_USER = 'SYSDBA' OR CURRENT_ROLE = 'RDB$ADMIN' "
        "OR EXISTS (SELECT 1 FROM RDB$RELATIONS r WHERE r.RDB$RELATION_NAME = 'RDB$DATABASE' "
        "AND r.RDB$OWNER_NAME = CURRENT_USER) "
        "OR EXISTS (SELECT 1 FROM MON$ATTACHMENTS a WHERE a.MON$USER <> CURRENT_USER) THEN 1 ELSE 0 END "
        "FROM RDB$DATABASE");
    query.Open();
    user = query.Field(0).AsString();
    sees = query.Field(1).AsInteger() == 1;
    query.Close();
    FReadTr->Commit();
  } catch (const EFbError& e) {
    RollbackQuietly(FReadTr.get());
    if (e.IsConnectionLost()) throw;
    WarnGapsTimed(Format("cannot read the sending database's monitoring tables (%s)", e.what()));
    return false;
  }
  if (!sees) {
    WarnGapsTimed(
        Format("the sending database shows user %s no other attachments (only SYSDBA, the "
               "database's owner and the RDB$ADMIN role see them)",
               user));
  }
  return sees;
}

void TReceiverExecutorThread::WarnGapsTimed(const std::string& AWhy) {
  Log(llWarn,
      "Executor for receiver %d: %s, so a gap in rpl_log's ids is passed %d ms after it is seen, whether or "
      "not its writer is done.",
      FReceiverID, AWhy, FGapGraceMs);
}

bool TReceiverExecutorThread::WatchWriters() {
  std::set<TStatementRun> atWork;
  TFbQuery query(*FSenderDB, *FReadTr);
  try {
    // A transaction of its own, started after the read that saw the gaps: every transaction that started
    // before that read has a lower number.
    FReadTr->Start();
    query.SetSQL(
        "SELECT s.MON$ATTACHMENT_ID, s.MON$STATEMENT_ID, CAST(s.MON$TIMESTAMP AS VARCHAR(30)) "
        "FROM MON$STATEMENTS s JOIN MON$TRANSACTIONS t ON t.MON$TRANSACTION_ID = s.MON$TRANSACTION_ID "
        "WHERE s.MON$STATE = 1 AND t.MON$READ_ONLY = 0 AND s.MON$ATTACHMENT_ID <> CURRENT_CONNECTION "
        "AND s.MON$TRANSACTION_ID < CURRENT_TRANSACTION");
    for (query.Open(); !query.Eof(); query.Next())
      atWork.insert({query.Field(0).AsInt64(), query.Field(1).AsInt64(), query.Field(2).AsString()});
    query.Close();
    FReadTr->Commit();
  } catch (const EFbError& e) {
    RollbackQuietly(FReadTr.get());
    if (e.IsConnectionLost()) throw;
    WarnGapsTimed(Format("cannot read the sending database's monitoring tables (%s)", e.what()));
    FWatchWriters = false;
    return false;
  }
  for (auto& [id, gap] : FGaps) {
    if (!gap.Watched) {
      gap.Writers = atWork;
      gap.Watched = true;
    } else {
      std::erase_if(gap.Writers, [&](const TStatementRun& AWriter) { return !atWork.contains(AWriter); });
    }
  }
  FNextWatch = TClock::now() + std::chrono::milliseconds(kWatchIntervalMs);
  return true;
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
  FReceiverTr->Start();
  try {
    // Each logged text runs once: a prepared statement would cost two more round trips and keep nothing
    // worth reusing. Logged statements are replayed as they stand: a ":" in them is never a parameter.
    FReceiverDB->ExecuteImmediate(*FReceiverTr, "EXECUTE PROCEDURE set_replicating_now('1')");
    for (const TSQLItem& item : FQueue) {
      FReceiverDB->ExecuteImmediate(*FReceiverTr, item.SQL);
      lastExecuted = item.ID;
    }
    FReceiverTr->Commit();

    TFbQuery query(*FSenderDB, *FSenderTr);
    FSenderTr->Start();
    query.SetSQL("UPDATE rpl_databases SET last_id = :LAST_EXECUTED_ID WHERE id = :DATABASE_ID");
    query.SetInt64("LAST_EXECUTED_ID", lastExecuted);
    query.SetInt64("DATABASE_ID", FReceiverID);
    query.ExecSQL();
    FSenderTr->Commit();
  } catch (const std::exception& e) {
    Log(llWarn, "Failed batch execution for receiver %d: %s", FReceiverID, std::string(e.what()));
    FContext.SetWorkerStatus(FName, stError, std::string("Batch execution failed: ") + e.what());
    RollbackQuietly(FReceiverTr.get());
    RollbackQuietly(FSenderTr.get());
    return false;
  }
  FOwner.AddSqlExecuted(FReceiverID, count);
  FLastID = lastExecuted;
  FQueue.clear();
  TrimLog();
  return true;
}

void TReceiverExecutorThread::TrimLog() {
  // The batch is applied and recorded by now: a failed clean-up loses nothing, and it must not end the
  // executor. It is tried again at the next idle step, so that a quiet sender's log is cleaned up too, and
  // a connection that is gone shows at the next step. Every executor runs the same delete; rather than
  // queue up behind another one's, give way at once.
  FTrimPending = true;
  TFbQuery query(*FSenderDB, *FSenderTr);
  FSenderTr->SetLockTimeout(0);
  try {
    FSenderTr->Start();
    FSenderTr->SetLockTimeout(-1);
    query.SetSQL("delete from rpl_log where id <= (select min(last_id) from rpl_databases)");
    query.ExecSQL();
    FSenderTr->Commit();
    FTrimPending = false;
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
    // Without this line the executor would vanish from the status with no trace of why.
    Log(llError, "Executor for receiver %d ended by an error: %s", FReceiverID, std::string(e.what()));
  }
  Finish();
}

void TReceiverExecutorThread::EndWith(TLogLevel ALevel, TFormatString<int32_t> AFormat, const char* AStatus) {
  Log<int32_t>(ALevel, AFormat, FReceiverID);
  FContext.SetWorkerStatus(FName, stError, AStatus);
  // Off the live list at once, so the next notification starts a fresh executor instead of waking this one.
  FOwner.RetireExecutor(this, true);
}

void TReceiverExecutorThread::Run() {
  Log(llInfo, "Executor thread for receiver %d started.", FReceiverID);
  const int64_t idleLimit = IdleLimitMs(FIdleTimeout);
  if (!FConnected) {
    return EndWith(llWarn, "Executor for receiver %d not connected on start. Terminating.",
                   "Not connected on start");
  }
  if (!ExecuteBatch()) {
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
      LoadQueue(false);
      if (!ExecuteBatch()) {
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
  FQueue.clear();
  // The connection objects stay until the executor is freed: the worker may still abort them meanwhile.
  RollbackQuietly(FReceiverTr.get());
  DisconnectQuietly(FReceiverDB.get());
  RollbackQuietly(FReadTr.get());
  RollbackQuietly(FSenderTr.get());
  DisconnectQuietly(FSenderDB.get());
}

// ---------------------------------------------------------------------------------------------------
// TDBWorkerThread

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
    std::lock_guard<std::mutex> guard(FExecutorLock);
    Log(llDebug, "TDBWorkerThread.Destroy: Terminating %d executor threads.",
        static_cast<int>(FExecutors.size()));
    for (TReceiverExecutorThread* executor : FExecutors) {
      executor->Terminate();
      executor->Wake();
    }
  }
  ReapExecutors(true);
  Log(llDebug, "TDBWorkerThread.Destroy: All executor threads have terminated.");
  std::lock_guard<TTimedLock> guard(FDatabaseLock);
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
    std::lock_guard<std::mutex> guard(FExecutorLock);
    if (!FStopAsked) FStopAsked = TClock::now();
    // Executors finish what they do (a last load and replay) and end; the destructor breaks off those that
    // cannot.
    for (TReceiverExecutorThread* executor : FExecutors) {
      executor->Terminate();
      executor->Wake();
    }
    if (FConstructing) FConstructing->AbortConnections();
  }
  // Nothing the worker or a request does on the sending connection is worth waiting for once the service
  // stops: the worker reads and pings, and a request's transaction is rolled back by the server.
  if (FDatabase) FDatabase->Abort();
  std::lock_guard<std::mutex> guard(FApiLock);
  for (TFbConnection* connection : FApiConnections) connection->Abort();
}

void TDBWorkerThread::SetConstructing(TReceiverExecutorThread* AExecutor) {
  std::lock_guard<std::mutex> guard(FExecutorLock);
  FConstructing = AExecutor;
  if (AExecutor && FStopAsked) AExecutor->AbortConnections();
}

void TDBWorkerThread::Execute() {
  while (!Terminated()) {
    try {
      if (!FSenderConnected) {
        ConnectSender();
        if (Terminated()) break;
        LoadReceivers();
        {
          std::lock_guard<TTimedLock> guard(FDatabaseLock);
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
        // waiting for the next change on the sender.
        if (!Terminated() && FSenderConnected && TClock::now() >= nextPendingCheck) {
          StartPendingExecutors(true);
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
    std::lock_guard<TTimedLock> guard(FDatabaseLock);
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
  std::lock_guard<TTimedLock> guard(FDatabaseLock);
  FEvents->Cancel();
  RollbackQuietly(FTransaction.get());
  DisconnectQuietly(FDatabase.get());
  FSenderConnected = false;
}

bool TDBWorkerThread::PingSender() {
  std::lock_guard<TTimedLock> guard(FDatabaseLock);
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
    std::lock_guard<std::mutex> guard(FEventLock);
    FEventQueue.emplace_back(AEventName, ACount);
    FContext.AddWorkerEvents(kWorkerName, ACount);
  }
  FSignal.SetEvent();
}

void TDBWorkerThread::ProcessEvents() {
  std::size_t count;
  {
    std::lock_guard<std::mutex> guard(FEventLock);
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
    std::lock_guard<TTimedLock> guard(FDatabaseLock);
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
  std::lock_guard<std::mutex> guard(FReceiversLock);
  FReceivers = std::move(receivers);
}

void TDBWorkerThread::StartPendingExecutors(bool AQuiet) {
  TDBReceiverList receivers = Receivers();
  if (receivers.empty()) return;
  std::vector<int32_t> pending;
  {
    std::lock_guard<TTimedLock> guard(FDatabaseLock);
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
    if (AQuiet && WakeExecutor(receiver.ID)) continue;
    Log(llInfo, "Receiver %d has pending RPL_LOG records. Starting executor.", receiver.ID);
    // An executor from before a lost connection may still serve this receiver: wake it rather than
    // start a second one that would replay the same statements.
    WakeOrCreateExecutor(receiver);
  }
}

bool TDBWorkerThread::WakeExecutor(int32_t AID) {
  std::lock_guard<std::mutex> guard(FExecutorLock);
  for (TReceiverExecutorThread* executor : FExecutors) {
    if (executor->ReceiverID() == AID && !executor->Terminated()) {
      executor->Wake();
      return true;
    }
  }
  return false;
}

void TDBWorkerThread::WakeOrCreateExecutor(const TDBReceiver& AReceiver) {
  if (WakeExecutor(AReceiver.ID) || Terminated()) return;
  auto executor = std::make_unique<TReceiverExecutorThread>(AReceiver, *this, FSettings, FContext);
  TReceiverExecutorThread* raw = executor.get();
  {
    std::lock_guard<std::mutex> guard(FExecutorLock);
    FExecutorObjects.push_back(std::move(executor));
  }
  RegisterExecutor(raw);
  try {
    raw->Start();
  } catch (...) {
    UnregisterExecutor(raw);
    FContext.RemoveWorker(raw->Name());
    throw;
  }
}

void TDBWorkerThread::ReapExecutors(bool AAll) {
  if (AAll) {
    // Executors end by themselves once told to; those held by a database that does not answer are broken
    // off when the stop's grace is over, so that the stop ends in bounded time.
    TClock::time_point graceEnd;
    {
      std::lock_guard<std::mutex> guard(FExecutorLock);
      graceEnd = FStopAsked.value_or(TClock::now()) + std::chrono::milliseconds(kExecutorStopGraceMs);
    }
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(FExecutorLock);
        bool allEnded = std::all_of(FExecutorObjects.begin(), FExecutorObjects.end(),
                                    [](const auto& AExecutor) { return AExecutor->Finished(); });
        if (allEnded) break;
        if (TClock::now() >= graceEnd) {
          for (const auto& executor : FExecutorObjects)
            if (!executor->Finished()) executor->AbortConnections();
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::vector<std::unique_ptr<TReceiverExecutorThread>> ended;
  {
    std::unique_lock<std::mutex> lock(FExecutorLock);
    if (AAll) FExecutorsChanged.wait(lock, [this] { return FExecutors.empty(); });
    for (auto it = FExecutorObjects.begin(); it != FExecutorObjects.end();) {
      bool live = std::find(FExecutors.begin(), FExecutors.end(), it->get()) != FExecutors.end();
      // A retired executor is off the live list but may still be closing its connections.
      if (!live && (AAll || (*it)->Finished())) {
        ended.push_back(std::move(*it));
        it = FExecutorObjects.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joining happens outside the lock: an ending executor still unregisters under it.
  ended.clear();
}

void TDBWorkerThread::RegisterExecutor(TReceiverExecutorThread* AExecutor) {
  {
    std::lock_guard<std::mutex> guard(FExecutorLock);
    FExecutors.push_back(AExecutor);
  }
  IncExecCalls(AExecutor->ReceiverID());
}

void TDBWorkerThread::UnregisterExecutor(TReceiverExecutorThread* AExecutor) {
  std::lock_guard<std::mutex> guard(FExecutorLock);
  auto it = std::find(FExecutors.begin(), FExecutors.end(), AExecutor);
  if (it == FExecutors.end()) return;  // retired earlier, its status entry with it
  FExecutors.erase(it);
  FContext.RemoveWorker(AExecutor->Name());
  FExecutorsChanged.notify_all();
}

bool TDBWorkerThread::RetireExecutor(TReceiverExecutorThread* AExecutor, bool AEvenWithWakePending) {
  std::lock_guard<std::mutex> guard(FExecutorLock);
  // Wakes are given under this lock, so a wake either shows here or finds the executor gone.
  if (!AEvenWithWakePending && AExecutor->WakePending() && !AExecutor->Terminated()) return false;
  auto it = std::find(FExecutors.begin(), FExecutors.end(), AExecutor);
  if (it != FExecutors.end()) {
    FExecutors.erase(it);
    // Removed while the executor is still the receiver's only one: once it is off the list a successor
    // may register under the same name, and its entry must survive this executor's end.
    FContext.RemoveWorker(AExecutor->Name());
    FExecutorsChanged.notify_all();
  }
  return true;
}

void TDBWorkerThread::IncExecCalls(int32_t AID) {
  std::lock_guard<std::mutex> guard(FReceiversLock);
  for (TDBReceiver& receiver : FReceivers) {
    if (receiver.ID == AID) {
      ++receiver.ExecCalls;
      return;
    }
  }
}

void TDBWorkerThread::AddSqlExecuted(int32_t AID, int32_t ACount) {
  std::lock_guard<std::mutex> guard(FReceiversLock);
  for (TDBReceiver& receiver : FReceivers) {
    if (receiver.ID == AID) {
      receiver.SQLExecuted += ACount;
      return;
    }
  }
}

TDBReceiverList TDBWorkerThread::Receivers() {
  std::lock_guard<std::mutex> guard(FReceiversLock);
  return FReceivers;
}

int TDBWorkerThread::LiveExecutorCount() {
  std::lock_guard<std::mutex> guard(FExecutorLock);
  return static_cast<int>(FExecutors.size());
}

std::string TDBWorkerThread::StatusJSON() {
  nlohmann::ordered_json status;
  status["status"] = FConnecting ? "connecting" : (FSenderConnected ? "connected" : "disconnected");
  status["currentTimestamp"] = FormatDateTime(std::chrono::system_clock::now());
  status["startupTimestamp"] = FormatDateTime(FContext.StartTime);
  return DumpJson(status);
}

std::optional<std::string> TDBWorkerThread::ReceiverStatus(int32_t AID) {
  for (TReceiverExecutorThread* executor : FExecutors) {
    if (executor->ReceiverID() != AID) continue;
    if (executor->Terminated()) return "disconnected";
    return executor->IsConnected() ? "connected" : "connecting";
  }
  return std::nullopt;
}

namespace {
nlohmann::ordered_json ReceiverObject(const TDBReceiver& AReceiver, const std::string& AStatus) {
  nlohmann::ordered_json object;
  object["ID"] = AReceiver.ID;
  object["DBName"] = AReceiver.DBName;
  object["LastID"] = AReceiver.LastID;
  object["status"] = AStatus;
  object["execCalls"] = AReceiver.ExecCalls;
  object["sqlExecuted"] = AReceiver.SQLExecuted;
  return object;
}
}  // namespace

std::string TDBWorkerThread::ReceiversJSON() {
  TDBReceiverList receivers = Receivers();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::lock_guard<std::mutex> guard(FExecutorLock);
  for (const TDBReceiver& receiver : receivers)
    list.push_back(ReceiverObject(receiver, ReceiverStatus(receiver.ID).value_or("disconnected")));
  return DumpJson(list);
}

std::optional<std::string> TDBWorkerThread::ReceiverJSON(int32_t AID) {
  TDBReceiverList receivers = Receivers();
  std::lock_guard<std::mutex> guard(FExecutorLock);
  for (const TDBReceiver& receiver : receivers) {
    if (receiver.ID == AID)
      return DumpJson(ReceiverObject(receiver, ReceiverStatus(receiver.ID).value_or("disconnected")));
  }
  return std::nullopt;
}

// A connection that an API request opens for itself (a receiver of the history check): the stop aborts it
// like the sending connection.
class TDBWorkerThread::TApiConnection {
 public:
  TApiConnection(TDBWorkerThread& AOwner, TFbConnection& AConnection)
      : FOwner(AOwner), FConnection(AConnection) {
    std::lock_guard<std::mutex> guard(FOwner.FApiLock);
    FOwner.FApiConnections.push_back(&FConnection);
    // Terminate sets the flag before it aborts the list: a connection is either in the list by then, or
    // sees the flag here.
    if (FOwner.Terminated()) FConnection.Abort();
  }
  ~TApiConnection() {
    std::lock_guard<std::mutex> guard(FOwner.FApiLock);
    auto& list = FOwner.FApiConnections;
    list.erase(std::remove(list.begin(), list.end(), &FConnection), list.end());
  }
  TApiConnection(const TApiConnection&) = delete;
  TApiConnection& operator=(const TApiConnection&) = delete;

 private:
  TDBWorkerThread& FOwner;
  TFbConnection& FConnection;
};

std::unique_lock<TTimedLock> TDBWorkerThread::LockSenderForRequest() {
  if (Terminated()) throw EFbError("The service is stopping");
  std::unique_lock<TTimedLock> lock(FDatabaseLock, std::defer_lock);
  // The worker holds the connection for one call at a time, each bounded by the call time-out; a request
  // waits half of that, then answers rather than queue behind a sender that does not answer.
  const int waitMs = FSettings.SenderCallTimeoutMs / 2;
  if (waitMs <= 0)
    lock.lock();
  else if (!lock.try_lock_for(std::chrono::milliseconds(waitMs)))
    throw EFbError(
        Format("The connection to the sending database stayed busy for %d ms; try again later", waitMs));
  if (Terminated()) throw EFbError("The service is stopping");
  return lock;
}

void TDBWorkerThread::InitializeReplication(std::string& AResponse, int32_t& ACode) {
  std::unique_lock<TTimedLock> lock;
  try {
    lock = LockSenderForRequest();
    TFbQuery query(*FDatabase, *FTransaction);
    FTransaction->Start();
    query.SetSQL("SELECT count(*) from RPL_TABLES");
    query.Open();
    int64_t rows = query.Field(0).AsInt64();
    query.Close();
    FTransaction->Commit();
    if (rows > 0) {
      AResponse = R"({"status": "warning", "message": "Replication is already initialized"})";
      ACode = 201;
      return;
    }
    FTransaction->Start();
    query.SetSQL("INSERT INTO RPL_TABLES(  TABLE_NAME, RPL_ALLFIELDS, IS_DOCHEADER) VALUES (  :P1, 1, :P2)");
    for (const TRplTable& table : kRplTables) {
      query.SetString("P1", table.Name);
      query.SetInt64("P2", table.IsDocHeader);
      query.ExecSQL();
    }
    FTransaction->Commit();
    FTransaction->Start();
    query.SetSQL("EXECUTE PROCEDURE RPL_INSTALL");
    query.ExecSQL();
    FTransaction->Commit();
    ACode = 201;
    AResponse = R"({"status":"ok", "message":"Replication initialised"})";
  } catch (const std::exception& e) {
    if (lock.owns_lock()) RollbackQuietly(FTransaction.get());
    std::string className = ClassName(e);
    Log(llError, "Error on replication init. %s: %s", className, std::string(e.what()));
    ACode = 500;
    AResponse =
        Format(R"({"status":"error", "message": "%s - %s"})", JsonEscape(className), JsonEscape(e.what()));
  }
}

TCommodityHistory TDBWorkerThread::LoadCommodityHistory(TFbConnection& ADatabase,
                                                        TFbTransaction& ATransaction, int32_t AID) {
  TCommodityHistory history;
  TFbQuery query(ADatabase, ATransaction);
  try {
    ATransaction.Start();
    query.SetSQL(
        "select tovar_id, tovar_code, cast(date_op as char(10)) as date_op, amount, pos_id, doc_id, "
        "doc_type, "
        "snd_storage, rcv_storage from m_tovar where tovar_id = :ID order by date_op, id");
    query.SetInt64("ID", AID);
    query.Open();
    while (!query.Eof()) {
      nlohmann::ordered_json row;
      row["tovar_id"] = query.FieldByName("tovar_id").AsInt64();
      row["tovar_code"] = query.FieldByName("tovar_code").AsString();
      row["date_op"] = query.FieldByName("date_op").AsString();
      row["amount"] = FormatAmount(query.FieldByName("amount").AsDouble());
      row["pos_id"] = query.FieldByName("pos_id").AsInt64();
      row["doc_id"] = query.FieldByName("doc_id").AsInt64();
      row["doc_type"] = query.FieldByName("doc_type").AsString();
      row["snd_storage"] = query.FieldByName("snd_storage").AsString();
      row["rcv_storage"] = query.FieldByName("rcv_storage").AsString();
      history.push_back(CommodityRowText(row));
      query.Next();
    }
    query.Close();
    ATransaction.Commit();
  } catch (...) {
    RollbackQuietly(&ATransaction);
    throw;
  }
  return history;
}

std::string TDBWorkerThread::CheckCommodity(int32_t AID) {
  nlohmann::ordered_json document;
  document["status"] = "ok";
  TCommodityHistory senderRows;
  {
    std::unique_lock<TTimedLock> lock = LockSenderForRequest();
    senderRows = LoadCommodityHistory(*FDatabase, *FTransaction, AID);
  }
  document["sender_length"] = std::to_string(senderRows.size());
  nlohmann::ordered_json receivers = nlohmann::ordered_json::array();
  for (const TDBReceiver& receiver : Receivers()) {
    TCommodityHistory receiverRows;
    {
      TFbConnection connection;
      PrepareConnection(connection, receiver.DBName, receiver.DBUser, receiver.DBPass,
                        FSettings.ConnectTimeout, FSettings.SenderCallTimeoutMs);
      TApiConnection tracked(*this, connection);
      TFbTransaction transaction(connection);
      connection.Connect();
      receiverRows = LoadCommodityHistory(connection, transaction, AID);
      Log(llDebug, "Received data from %s", connection.DatabaseName());
    }
    std::string operations;
    int32_t distance = LevenshteinDistance(senderRows, receiverRows, operations);
    Log(llDebug, "Calculated Levenstein distance is %d", distance);
    nlohmann::ordered_json object;
    object["receiver_name"] = receiver.DBName;
    object["length"] = std::to_string(receiverRows.size());
    object["distance"] = std::to_string(distance);
    object["operations"] = operations;
    receivers.push_back(std::move(object));
  }
  document["receivers"] = std::move(receivers);
  Log(llDebug, "Processed all receivers");
  return DumpJson(document);
}

}  // namespace kovira
