#include "pelmor/threadsync.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "fbclient/fbconnection.h"
#include "fbclient/fberror.h"
#include "fbclient/fbmetadata.h"
#include "fbclient/fbquery.h"
#include "fbclient/fbtransaction.h"
#include "framework/base/strutils.h"
#include "framework/logger.h"
#include "pelmor/fieldjson.h"

namespace kovira::pelmor {

using ordered_json = nlohmann::ordered_json;

namespace {

// The connection character set: every text reaches JSON as UTF-8 and goes back unchanged.
constexpr const char* kConnectionCharSet = "UTF8";

constexpr const char* kReplyOk = R"({"status":"ok"})";
constexpr const char* kReplyNotFound = R"({"error":"Not found"})";
constexpr const char* kReplyInsertFailed = R"({"error":"Insert failed"})";
constexpr const char* kReplyUpdateFailed = R"({"error":"Update failed or no changes made"})";
constexpr const char* kReplyDeleteFailed = R"({"error":"Delete failed or not found"})";

std::string DurationText(int AMilliseconds) {
  return AMilliseconds % 1000 == 0 ? Format("%d s", AMilliseconds / 1000) : Format("%d ms", AMilliseconds);
}

}  // namespace

// Why TDBWaits' defaults are what they are:
// - ConnectTimeout 3 s: a connection attempt cannot be broken off, only timed out, and the service's stop
// must
//   end within 5 s. It holds for each answer of an attach, not for the whole of it, so a slow but answering
//   network still connects.
// - CallTimeoutMs 10 s: a healthy server answers pelmor's statements (one table, one row or one list), the
//   worker's ping and its check within milliseconds; a server silent for ten of the worker's once-a-second
//   checks is taken as gone, and the connection is opened again.
// - LockWaitMs 5 s: a request waits at most this long for the connection and then at most CallTimeoutMs for
//   each call, the first of which breaks the connection off when the server is gone: every request answers
//   within 15 s, before the usual HTTP clients give up.
// - RowLockTimeout 5 s: a write that meets a row another transaction holds (a till's open transaction) fails
//   with the server's lock conflict well before the call time-out would break the whole connection off, and
//   keeps every other request waiting for the connection no longer than that.
static_assert(TDBWaits{}.ConnectTimeout * 1000 < 5000);
static_assert(TDBWaits{}.RowLockTimeout * 1000 < TDBWaits{}.CallTimeoutMs);

struct TDBWorkerThread::TResource {
  const char* Table;
};

const TDBWorkerThread::TResource TDBWorkerThread::kContragents{"R_CONTRAGENTS"};
const TDBWorkerThread::TResource TDBWorkerThread::kCategories{"R_CATEGORIES"};

TDBWorkerThread::TDBWorkerThread(TSharedAppContext* AContext, TDBSettings ASettings, const TDBWaits& AWaits)
    : FContext(AContext),
      FSettings(std::move(ASettings)),
      FWaits(AWaits),
      FDatabase(std::make_unique<TFbConnection>()),
      FTransaction(std::make_unique<TFbTransaction>(*FDatabase)),
      FReadTransaction(std::make_unique<TFbTransaction>(*FDatabase)),
      FCheckTransaction(std::make_unique<TFbTransaction>(*FDatabase)) {
  FReadTransaction->SetReadOnly(true);
  FCheckTransaction->SetReadOnly(true);
  FTransaction->SetLockTimeout(FWaits.RowLockTimeout);
  FDatabase->SetCallTimeout(FWaits.CallTimeoutMs);
}

void TDBWorkerThread::Terminate() {
  TThread::Terminate();
  // Nothing the connection does is worth waiting for once the service stops: a request's transaction is
  // rolled back by the server, and EnsureConnected refuses to connect again.
  // Abort is the one call of the connection that any thread may make at any time, without FLock.
  FDatabase.get()->Abort();
}

TDBWorkerThread::~TDBWorkerThread() {
  // The API thread's stop leaves a handler that is still running after 5 s to finish. Terminate has broken
  // the connection off, so such a handler is only waiting for an attach to time out; it must leave before
  // the connection goes.
  while (FRequests.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  FTables.clear();
  try {
    if (FDatabase->Connected()) FDatabase->Disconnect();
  } catch (...) {
    // The process is stopping; the server drops an attachment whose client is gone.
  }
  FCheckTransaction.reset();
  FReadTransaction.reset();
  FTransaction.reset();
  FDatabase.reset();
}

template <class TBody>
auto TDBWorkerThread::RunStatement(TFbTransaction* ATransaction, TBody&& ABody) {
  ++FRequests;
  struct TLeave {
    std::atomic<int>& Requests;
    ~TLeave() { --Requests; }
  } leave{FRequests};
  if (!FLock.TryLockFor(std::chrono::milliseconds(FWaits.LockWaitMs)))
    throw EFbError(Format("The database did not answer within %s: the connection is still busy",
                          DurationText(FWaits.LockWaitMs)));
  TTimedLockGuard guard(FLock, std::adopt_lock);
  return RunLocked(*ATransaction, std::forward<TBody>(ABody));
}

template <class TBody>
auto TDBWorkerThread::RunLocked(TFbTransaction& ATransaction, TBody&& ABody) {
  bool connectionLost = false;
  try {
    EnsureConnected();
    if (!ATransaction.Active()) ATransaction.Start();
    auto result = ABody();
    ATransaction.Commit();
    return result;
  } catch (const EFbError& E) {
    connectionLost = E.IsConnectionLost();
    if (!connectionLost) {
      try {
        if (ATransaction.Active()) ATransaction.Rollback();
      } catch (...) {
        connectionLost = true;
      }
    }
    // Closing it lets the next statement, or the worker's next check, open a fresh one.
    if (connectionLost) DropConnection();
    throw;
  } catch (...) {
    // A failed statement must not leave its transaction open for the next caller to commit.
    try {
      if (ATransaction.Active()) ATransaction.Rollback();
    } catch (...) {
      DropConnection();
    }
    throw;
  }
}

void TDBWorkerThread::EnsureConnected() {
  if (FDatabase->Connected()) return;
  // A stop broke the connection off on purpose: connecting again would only keep the stop waiting.
  if (Terminated()) throw EFbError("The service is stopping");
  FDatabase->SetDatabaseName(FSettings.Dsn);
  FDatabase->SetParam("user_name", FSettings.User);
  FDatabase->SetParam("password", FSettings.Password);
  FDatabase->SetParam("lc_ctype", kConnectionCharSet);
  FDatabase->SetParam("connect_timeout", std::to_string(FWaits.ConnectTimeout));
  FDatabase->Connect();
  // The tables may have changed while the worker was away.
  FTables.clear();
  FTableFormats.clear();
  Log(llInfo, "Connected to database: " + FSettings.Dsn);
  FContext->SetWorkerStatus(kWorkerName, stOK, "Connected");
}

void TDBWorkerThread::CheckConnection() {
  // A connection reads as open until something tries it, so a restarted server would otherwise be noticed
  // only by failing requests, never reconnected.
  if (FDatabase->Connected() && !FDatabase->Ping() && !Terminated())
    Log(llWarn, "Lost connection to database: " + FSettings.Dsn);
  EnsureConnected();
  CheckTableFormats();
}

void TDBWorkerThread::CheckTableFormats() {
  // The server changes a table's format number with every change of its records' layout, and its column list
  // with every rename; a kept statement would go on giving the old columns.
  std::string tables;
  for (const TResource* resource : {&kContragents, &kCategories})
    tables += std::string(tables.empty() ? "'" : ", '") + resource->Table + "'";
  const std::string formats = RunLocked(*FCheckTransaction, [&] {
    FLock.AssertHeld();
    TFbQuery query(*FDatabase, *FCheckTransaction);
    query.SetSQL(
        "SELECT R.RDB$RELATION_NAME, R.RDB$FORMAT, F.RDB$FIELD_POSITION, F.RDB$FIELD_NAME, "
        "F.RDB$FIELD_SOURCE "
        "FROM RDB$RELATIONS R LEFT JOIN RDB$RELATION_FIELDS F ON F.RDB$RELATION_NAME = R.RDB$RELATION_NAME "
        "WHERE R.RDB$RELATION_NAME IN (" +
        tables + ") ORDER BY 1, 3, 4");
    std::string text;
    for (query.Open(); !query.Eof(); query.Next()) {
      for (int32_t i = 0; i < query.FieldCount(); ++i) text += query.Field(i).AsString() + '|';
      text += '\n';
    }
    return text;
  });
  if (formats != FTableFormats) {
    FTables.clear();
    FTableFormats = formats;
  }
}

void TDBWorkerThread::Execute() {
  while (!Terminated()) {
    bool failed = false;
    {
      TTimedLockGuard guard(FLock);
      try {
        CheckConnection();
      } catch (const std::exception& E) {
        failed = true;
        // During a stop the work was broken off on purpose: nothing to report.
        if (!Terminated()) {
          Log(llError, std::string("DB Connection error: ") + E.what());
          // Under FLock, so a request thread that connects meanwhile cannot have its "OK" overwritten.
          FContext->SetWorkerStatus(kWorkerName, stError, E.what());
        }
      }
    }
    // Zero would retry in a tight loop against a failing server and a negative value would wait for weeks.
    // Milliseconds in 64 bits: from 2,147,484 s on they do not fit in an int.
    const int64_t retryMilliseconds = int64_t{std::max(1, FSettings.RetryInterval)} * 1000;
    Wait(failed ? retryMilliseconds : 1000);
  }
}

void TDBWorkerThread::Wait(int64_t AMilliseconds) {
  while (AMilliseconds > 0 && !Terminated()) {
    const int part = static_cast<int>(std::min<int64_t>(AMilliseconds, 3'600'000));
    SleepFor(part);
    AMilliseconds -= part;
  }
}

void TDBWorkerThread::DropConnection() noexcept {
  try {
    FDatabase->Disconnect();
  } catch (...) {
    // Disconnect releases a dead attachment locally; nothing is left to do when even that fails.
  }
}

ordered_json TDBWorkerThread::ExecuteQuery(const std::string& ASQL, const ordered_json& AParams) {
  // The rows are copied out under the lock and turned into JSON after it is released, so other requests
  // use the connection meanwhile. A field holds its decoded value and never touches the server again.
  std::vector<TFbField> cells;
  const int32_t count = RunStatement(FReadTransaction.get(), [&] {
    FLock.AssertHeld();
    TFbQuery query(*FDatabase, *FReadTransaction);
    query.SetSQL(ASQL);
    BindParams(query, AParams);
    query.Open();
    const int32_t fields = query.FieldCount();
    for (; !query.Eof(); query.Next())
      for (int32_t i = 0; i < fields; ++i) cells.push_back(query.Field(i));
    query.Close();
    return fields;
  });
  ordered_json rows = ordered_json::array();
  for (std::size_t first = 0; count > 0 && first < cells.size(); first += static_cast<std::size_t>(count)) {
    ordered_json row = ordered_json::object();
    for (int32_t i = 0; i < count; ++i) {
      const TFbField& field = cells[first + static_cast<std::size_t>(i)];
      row[field.Name()] = FieldToJSON(field);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

int32_t TDBWorkerThread::ExecuteCommand(const std::string& ASQL, const ordered_json& AParams) {
  return RunStatement(FTransaction.get(), [&] {
    FLock.AssertHeld();
    TFbQuery query(*FDatabase, *FTransaction);
    query.SetSQL(ASQL);
    BindParams(query, AParams);
    return static_cast<int32_t>(query.ExecSQL());
  });
}

std::vector<std::string> TDBWorkerThread::GetTableColumns(const std::string& ATable) {
  return RunStatement(FReadTransaction.get(), [&] {
    FLock.AssertHeld();
    return TableColumns(*FDatabase, *FReadTransaction, ATable);
  });
}

const std::vector<TDBWorkerThread::TColumn>& TDBWorkerThread::Columns(const TResource& AResource,
                                                                      TFbTransaction& ATransaction) {
  TTableCache& cache = FTables[&AResource];
  if (!cache.Columns) {
    TFbQuery query(*FDatabase, ATransaction);
    query.SetSQL(std::string("SELECT * FROM ") + AResource.Table);
    query.Prepare();
    std::vector<TColumn> columns;
    for (int32_t i = 0; i < query.FieldCount(); ++i) {
      const TFbField& field = query.Field(i);
      columns.push_back({field.Name(), field.DataType(), field.Binary(), field.Scale(), field.CharLength(),
                         field.LengthInBytes()});
    }
    cache.Columns = std::move(columns);
  }
  return *cache.Columns;
}

TFbQuery& TDBWorkerThread::KeptQuery(std::unique_ptr<TFbQuery>& ASlot, TFbTransaction& ATransaction,
                                     const std::string& ASQL) {
  if (!ASlot) {
    ASlot = std::make_unique<TFbQuery>(*FDatabase, ATransaction);
    ASlot->SetSQL(ASQL);
  }
  return *ASlot;
}

std::string TDBWorkerThread::GetListJSON(const TResource& AResource) {
  return ReadJSON(AResource, std::nullopt);
}

std::string TDBWorkerThread::GetRowJSON(const TResource& AResource, int32_t AId) {
  return ReadJSON(AResource, AId);
}

std::string TDBWorkerThread::ReadJSON(const TResource& AResource, std::optional<int32_t> AId) {
  return RunStatement(FReadTransaction.get(), [&]() -> std::string {
    FLock.AssertHeld();
    try {
      TTableCache& cache = FTables[&AResource];
      TFbQuery& query =
          AId ? KeptQuery(cache.Row, *FReadTransaction,
                          std::string("SELECT * FROM ") + AResource.Table + " WHERE ID = :ID")
              : KeptQuery(cache.List, *FReadTransaction, std::string("SELECT * FROM ") + AResource.Table);
      if (AId) query.SetInt64("ID", *AId);
      query.Open();
      if (AId && query.Eof()) return kReplyNotFound;
      // Each member's name and colon, written once for all rows.
      std::vector<std::string> names;
      for (int32_t i = 0; i < query.FieldCount(); ++i)
        names.push_back((i > 0 ? ",\"" : "\"") + JsonEscape(query.Field(i).Name()) + "\":");
      std::string text;
      text.reserve(cache.ReplySize);
      if (!AId) text += '[';
      for (bool first = true; !query.Eof(); query.Next(), first = false) {
        if (!first) text += ',';
        text += '{';
        for (int32_t i = 0; i < query.FieldCount(); ++i) {
          text += names[static_cast<std::size_t>(i)];
          AppendFieldJSON(text, query.Field(i));
        }
        text += '}';
        if (AId) break;  // a read answers the first row
      }
      if (!AId) text += ']';
      query.Close();
      cache.ReplySize = text.size();
      return text;
    } catch (...) {
      // A kept statement that failed may no longer fit the table: the next request prepares it anew.
      FTables.erase(&AResource);
      throw;
    }
  });
}

// Columns are checked and the statement run under one hold of the lock, so both see the table as it is.
int32_t TDBWorkerThread::WriteRow(const TResource& AResource, const ordered_json& ABody,
                                  std::optional<int32_t> AId) {
  CheckRowBody(ABody);
  return RunStatement(FTransaction.get(), [&] {
    FLock.AssertHeld();
    const std::vector<const TColumn*> columns =
        ResolveColumns(AResource.Table, ABody, Columns(AResource, *FTransaction));
    TFbQuery query(*FDatabase, *FTransaction);
    query.SetSQL(AId ? UpdateSQL(AResource.Table, columns) : InsertSQL(AResource.Table, columns));
    std::size_t i = 0;
    for (auto it = ABody.begin(); it != ABody.end(); ++it, ++i)
      BindMember(query, MemberParam(i), it.key(), *columns[i], it.value());
    if (AId) query.SetInt64("ID_PARAM", *AId);
    try {
      return static_cast<int32_t>(query.ExecSQL());
    } catch (const EFbError& E) {
      if (!E.IsConnectionLost() && !E.IsConflict()) NameRefusedMember(AResource, ABody, columns, E);
      throw;
    }
  });
}

void TDBWorkerThread::NameRefusedMember(const TResource& AResource, const ordered_json& ABody,
                                        const std::vector<const TColumn*>& AColumns, const EFbError& AError) {
  // The server's message does not say which parameter it could not take, and it converts them in an order
  // of its own. Each value is converted again alone, to its column's type, the way the write converts it;
  // one that fails exactly as the write did is the one, or one refused for exactly that reason. Only a
  // write that failed pays for this.
  std::size_t i = 0;
  for (auto it = ABody.begin(); it != ABody.end(); ++it, ++i) {
    if (it.value().is_null()) continue;
    TFbQuery convert(*FDatabase, *FTransaction);
    convert.SetSQL(ConvertSQL(AResource.Table, *AColumns[i]));
    BindMember(convert, MemberParam(0), it.key(), *AColumns[i], it.value());
    try {
      convert.Open();
      convert.Close();
    } catch (const EFbError& E) {
      if (E.IsConnectionLost()) throw;
      // The same error codes as the write's, not only the same first one (most errors of a statement
      // begin with "Dynamic SQL Error"), and the same message, which quotes the value or its length: two
      // values may fail with the same codes, and the write may have told of either.
      if (E.GdsCodes() == AError.GdsCodes() && std::string_view(E.what()) == AError.what())
        throw EInvalidRequest(
            Format("Member \"%s\": %s", RequestNameText(it.key()), std::string(AError.what())));
    }
  }
}

std::string TDBWorkerThread::CreateRow(const TResource& AResource, const ordered_json& ABody) {
  return WriteRow(AResource, ABody, std::nullopt) > 0 ? kReplyOk : kReplyInsertFailed;
}

std::string TDBWorkerThread::UpdateRow(const TResource& AResource, int32_t AId, const ordered_json& ABody) {
  return WriteRow(AResource, ABody, AId) > 0 ? kReplyOk : kReplyUpdateFailed;
}

std::string TDBWorkerThread::DeleteRow(const TResource& AResource, int32_t AId) {
  const int32_t rows = RunStatement(FTransaction.get(), [&] {
    FLock.AssertHeld();
    try {
      TFbQuery& query = KeptQuery(FTables[&AResource].Delete, *FTransaction,
                                  std::string("DELETE FROM ") + AResource.Table + " WHERE ID = :ID");
      query.SetInt64("ID", AId);
      return static_cast<int32_t>(query.ExecSQL());
    } catch (...) {
      FTables.erase(&AResource);
      throw;
    }
  });
  return rows > 0 ? kReplyOk : kReplyDeleteFailed;
}

std::string TDBWorkerThread::GetContragentsJSON() { return GetListJSON(kContragents); }
std::string TDBWorkerThread::GetContragentJSON(int32_t AId) { return GetRowJSON(kContragents, AId); }
std::string TDBWorkerThread::CreateContragent(const ordered_json& ABody) {
  return CreateRow(kContragents, ABody);
}
std::string TDBWorkerThread::UpdateContragent(int32_t AId, const ordered_json& ABody) {
  return UpdateRow(kContragents, AId, ABody);
}
std::string TDBWorkerThread::DeleteContragent(int32_t AId) { return DeleteRow(kContragents, AId); }

std::string TDBWorkerThread::GetCategoriesJSON() { return GetListJSON(kCategories); }
std::string TDBWorkerThread::GetCategoryJSON(int32_t AId) { return GetRowJSON(kCategories, AId); }
std::string TDBWorkerThread::CreateCategory(const ordered_json& ABody) {
  return CreateRow(kCategories, ABody);
}
std::string TDBWorkerThread::UpdateCategory(int32_t AId, const ordered_json& ABody) {
  return UpdateRow(kCategories, AId, ABody);
}
std::string TDBWorkerThread::DeleteCategory(int32_t AId) { return DeleteRow(kCategories, AId); }

}  // namespace kovira::pelmor
