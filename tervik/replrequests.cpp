// What the worker answers API requests: its status, the receivers, the set-up of replication and the
// commodity history check. Requests run on HTTP connection threads.
#include <cxxabi.h>

#include <algorithm>
#include <typeinfo>

#include "fbclient/fbconnection.h"
#include "fbclient/fberror.h"
#include "fbclient/fbquery.h"
#include "fbclient/fbtransaction.h"
#include "framework/jsontext.h"
#include "tervik/replconnection.h"
#include "tervik/threadsync.h"

namespace kovira::tervik {

namespace {

// The unqualified name of an exception's type, as the set-up's error body shows it.
std::string ClassName(const std::exception& AError) {
  // typeid on a reference to a polymorphic exception yields its dynamic type, so the thrown class
  // is named rather than the class it was caught as.
  const char* mangled = typeid(AError).name();
  int status = 0;
  // Demangling allocates the result; status 0 means it succeeded, otherwise the raw mangled name
  // is used, and freeing a null pointer does nothing.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  // Only the part after the last "::" is kept: "kovira::EFbError" gives "EFbError", and a name
  // with no namespace is returned whole.
  auto pos = name.rfind("::");
  return pos == std::string::npos ? name : name.substr(pos + 2);
}

// One row of RPL_TABLES that InstallReplication writes; IsDocHeader becomes the IS_DOCHEADER
// value, 1 or 0 as listed.
struct TRplTable {
  const char* Name;
  int32_t IsDocHeader;
};

// Inserted in this order, each with RPL_ALLFIELDS 1.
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
// Keeps the list at 36 entries; adding or removing a table must change this count as well.
static_assert(std::size(kRplTables) == 36);

// ordered_json keeps insertion order, so the list and the single-receiver view show the fields in
// the same order.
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

std::string TDBWorkerThread::StatusJSON() {
  nlohmann::ordered_json status;
  // Connecting outranks the connected flag, so a reconnect in progress reads as connecting.
  status["status"] = FConnecting ? "connecting" : (FSenderConnected ? "connected" : "disconnected");
  status["currentTimestamp"] = FormatDateTime(std::chrono::system_clock::now());
  status["startupTimestamp"] = FormatDateTime(FContext.StartTime);
  return DumpJson(status);
}

// Walks FExecutors, so the caller must hold FExecutorLock, as both callers here do. The first
// executor with the id decides: terminated reads as disconnected, otherwise connected or
// connecting. No executor gives nullopt, which callers show as disconnected.
std::optional<std::string> TDBWorkerThread::ReceiverStatus(int32_t AID) {
  for (TReceiverExecutorThread* executor : FExecutors) {
    if (executor->ReceiverID() != AID) continue;
    if (executor->Terminated()) return "disconnected";
    return executor->IsConnected() ? "connected" : "connecting";
  }
  return std::nullopt;
}

std::string TDBWorkerThread::ReceiversJSON() {
  // The receiver list is taken before FExecutorLock, so only the executor lookups run under that
  // lock.
  TDBReceiverList receivers = Receivers();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  TMutexLock guard(FExecutorLock);
  for (const TDBReceiver& receiver : receivers)
    list.push_back(ReceiverObject(receiver, ReceiverStatus(receiver.ID).value_or("disconnected")));
  return DumpJson(list);
}

std::optional<std::string> TDBWorkerThread::ReceiverJSON(int32_t AID) {
  TDBReceiverList receivers = Receivers();
  TMutexLock guard(FExecutorLock);
  for (const TDBReceiver& receiver : receivers) {
    if (receiver.ID == AID)
      return DumpJson(ReceiverObject(receiver, ReceiverStatus(receiver.ID).value_or("disconnected")));
  }
  // nullopt for an unknown id lets the handler answer 404.
  return std::nullopt;
}

// A connection that an API request opens for itself (a receiver of the history check): the stop aborts it
// like the sending connection.
class TDBWorkerThread::TApiConnection {
 public:
  TApiConnection(TDBWorkerThread& AOwner, TFbConnection& AConnection)
      : FOwner(AOwner), FConnection(AConnection) {
    TMutexLock guard(FOwner.FApiLock);
    FOwner.FApiConnections.push_back(&FConnection);
    // Terminate sets the flag before it aborts the list: a connection is either in the list by then, or
    // sees the flag here.
    if (FOwner.Terminated()) FConnection.Abort();
  }
  // Removes every entry with this connection's address under the same lock that registered it.
  ~TApiConnection() {
    TMutexLock guard(FOwner.FApiLock);
    auto& list = FOwner.FApiConnections;
    list.erase(std::remove(list.begin(), list.end(), &FConnection), list.end());
  }
  TApiConnection(const TApiConnection&) = delete;
  TApiConnection& operator=(const TApiConnection&) = delete;

 private:
  TDBWorkerThread& FOwner;
  TFbConnection& FConnection;
};

// The sending connection held for an API request: refused (EFbError) while the service stops, or when the
// worker's own use of it does not end within half the call time-out.
class SCOPED_CAPABILITY TDBWorkerThread::TSenderRequest {
 public:
  // Example: SenderCallTimeoutMs 10000 gives a 5000 ms wait; any value below 2 halves to 0 or less
  // and waits without bound.
  explicit TSenderRequest(TDBWorkerThread& AOwner) ACQUIRE(AOwner.FDatabaseLock)
      : FLock(AOwner.FDatabaseLock) {
    if (AOwner.Terminated()) throw EFbError("The service is stopping");
    // The worker holds the connection for one call at a time, each bounded by the call time-out; a request
    // waits half of that, then answers rather than queue behind a sender that does not answer.
    const int waitMs = AOwner.FSettings.SenderCallTimeoutMs / 2;
    if (waitMs <= 0)
      FLock.Lock();
    else if (!FLock.TryLockFor(std::chrono::milliseconds(waitMs)))
      throw EFbError(
          Format("The connection to the sending database stayed busy for %d ms; try again later", waitMs));
    // Checked again after the lock is won, since the stop may have come during the wait. The lock
    // is released by hand because a throwing constructor never runs the destructor.
    if (AOwner.Terminated()) {
      FLock.Unlock();
      throw EFbError("The service is stopping");
    }
  }
  ~TSenderRequest() RELEASE() { FLock.Unlock(); }
  TSenderRequest(const TSenderRequest&) = delete;
  TSenderRequest& operator=(const TSenderRequest&) = delete;

 private:
  TTimedLock& FLock;
};

// An error from TSenderRequest skips the rollback, since the lock was never taken. An error inside
// InstallReplication rolls back FTransaction while the lock is still held, then reaches the outer
// handler.
void TDBWorkerThread::InitializeReplication(std::string& AResponse, int32_t& ACode) {
  try {
    TSenderRequest request(*this);
    try {
      InstallReplication(AResponse, ACode);
    } catch (...) {
      RollbackQuietly(FTransaction.get());
      throw;
    }
  } catch (const std::exception& e) {
    std::string className = ClassName(e);
    Log(llError, "Error on replication init. %s: %s", className, std::string(e.what()));
    // Any std::exception becomes a 500 carrying the unqualified class name and the message, both
    // escaped for the JSON string; other exception types pass on to the caller.
    ACode = 500;
    AResponse =
        Format(R"({"status":"error", "message": "%s - %s"})", JsonEscape(className), JsonEscape(e.what()));
  }
}

// Uses the worker's own connection and transaction, so the sending connection must be held. Three
// transactions run, each committed before the next starts: the count, the inserts, then
// RPL_INSTALL.
void TDBWorkerThread::InstallReplication(std::string& AResponse, int32_t& ACode) {
  TFbQuery query(*FDatabase, *FTransaction);
  FTransaction->Start();
  query.SetSQL("SELECT count(*) from RPL_TABLES");
  query.Open();
  int64_t rows = query.Field(0).AsInt64();
  query.Close();
  FTransaction->Commit();
  // Any row at all counts as installed: the answer is 201 with a warning, and nothing is written.
  if (rows > 0) {
    AResponse = R"({"status": "warning", "message": "Replication is already initialized"})";
    ACode = 201;
    return;
  }
  FTransaction->Start();
  query.SetSQL("INSERT INTO RPL_TABLES(  TABLE_NAME, RPL_ALLFIELDS, IS_DOCHEADER) VALUES (  :P1, 1, :P2)");
  // The statement is set once; each row rebinds P1 and P2 before it executes.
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
}

std::string TDBWorkerThread::CheckCommodity(int32_t AID) {
  nlohmann::ordered_json document;
  document["status"] = "ok";
  TCommodityHistory senderRows;
  {
    // The sending connection is held only for the sender's rows; the block ends before any
    // receiver is contacted.
    TSenderRequest request(*this);
    senderRows = LoadCommodityHistory(*FDatabase, *FTransaction, AID);
  }
  // Counts are sent as strings, not numbers.
  document["sender_length"] = std::to_string(senderRows.size());
  nlohmann::ordered_json receivers = nlohmann::ordered_json::array();
  for (const TDBReceiver& receiver : Receivers()) {
    TCommodityHistory receiverRows;
    {
      // A fresh connection for each receiver, using the sender's call time-out, destroyed at the
      // end of this block.
      TFbConnection connection;
      PrepareConnection(connection, receiver.DBName, receiver.DBUser, receiver.DBPass,
                        FSettings.ConnectTimeout, FSettings.SenderCallTimeoutMs);
      // Registered before Connect so that a stop can abort even the attach. It is declared after
      // the connection, so it is destroyed, and unregistered, before the connection is.
      TApiConnection tracked(*this, connection);
      TFbTransaction transaction(connection);
      // An error on any receiver ends the whole request, and no document is returned.
      connection.Connect();
      receiverRows = LoadCommodityHistory(connection, transaction, AID);
      Log(llDebug, "Received data from %s", connection.DatabaseName());
    }
    std::string operations;
    // LevenshteinDistance fills operations while comparing the sender's rows with this receiver's.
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

}  // namespace kovira::tervik
