#include "pelmor/threadsync.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "fbclient/fbconnection.h"
#include "fbclient/fberror.h"
#include "fbclient/fbmetadata.h"
#include "fbclient/fbquery.h"
#include "fbclient/fbtransaction.h"
#include "framework/logger.h"
#include "framework/strutils.h"
#include "pelmor/pelmorconfig.h"

namespace kovira {

using ordered_json = nlohmann::ordered_json;

namespace {

// The connection character set: every text reaches JSON as UTF-8 and goes back unchanged.
constexpr const char* kConnectionCharSet = "UTF8";

constexpr const char* kReplyOk = R"({"status":"ok"})";
constexpr const char* kReplyNotFound = R"({"error":"Not found"})";
constexpr const char* kReplyInsertFailed = R"({"error":"Insert failed"})";
constexpr const char* kReplyUpdateFailed = R"({"error":"Update failed or no changes made"})";
constexpr const char* kReplyDeleteFailed = R"({"error":"Delete failed or not found"})";

ordered_json FieldToJSON(const TFbField& AField) {
  switch (AField.DataType()) {
    case fftSmallInt:
    case fftInteger:
      return AField.IsNull() ? 0 : AField.AsInt64();
    case fftBoolean:
      return AField.IsNull() ? false : AField.AsBool();
    case fftFloat:
    case fftDouble:
    case fftNumeric:
      return AField.IsNull() ? 0.0 : AField.AsDouble();
    case fftBigInt:
    case fftUnknown:
    case fftNull:
      return AField.IsNull() ? std::string() : AField.AsString();
    default: {
      if (AField.IsNull()) return std::string();
      // Texts, dates and times as their text; binary data as hex, which AsString would hand over raw.
      ordered_json value = AField.AsJSON();
      return value.is_string() ? value : ordered_json(AField.AsString());
    }
  }
}

// Appends AValue as the content of a JSON string. Most texts of a row (codes, numbers, dates) need no
// escaping at all and are copied as they are; the others take the shared escaping.
void AppendJSONText(std::string& AText, const std::string& AValue) {
  for (const char c : AValue)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80 || c == '"' ||
        c == '\\') {
      AText += JsonEscape(AValue);
      return;
    }
  AText += AValue;
}

// Appends the field's value as FieldToJSON gives it, written straight into the reply's text: a list of many
// rows is then never held a second time, as fields copied out or as JSON values.
void AppendFieldJSON(std::string& AText, const TFbField& AField) {
  static const char kHexDigits[] = "0123456789abcdef";
  switch (AField.DataType()) {
    case fftSmallInt:
    case fftInteger: {
      char digits[24];
      const auto end =
          std::to_chars(digits, digits + sizeof(digits), AField.IsNull() ? 0 : AField.AsInt64()).ptr;
      AText.append(digits, end);
      return;
    }
    case fftBoolean:
      AText += !AField.IsNull() && AField.AsBool() ? "true" : "false";
      return;
    case fftFloat:
    case fftDouble:
    case fftNumeric: {
      // The JSON library's own shortest text of the number (its writer uses the same function), as every
      // other reply has it; it writes what is not finite as null.
      const double value = AField.IsNull() ? 0.0 : AField.AsDouble();
      if (!std::isfinite(value)) {
        AText += "null";
        return;
      }
      char digits[64];
      AText.append(digits, nlohmann::detail::to_chars(digits, digits + sizeof(digits), value));
      return;
    }
    default:
      break;
  }
  AText += '"';
  if (!AField.IsNull()) {
    const std::string value = AField.AsString();
    if (AField.Binary()) {
      for (const unsigned char c : value) {
        AText += kHexDigits[c >> 4];
        AText += kHexDigits[c & 15];
      }
    } else {
      AppendJSONText(AText, value);
    }
  }
  AText += '"';
}

std::string DurationText(int AMilliseconds) {
  return AMilliseconds % 1000 == 0 ? Format("%d s", AMilliseconds / 1000) : Format("%d ms", AMilliseconds);
}

// The most bytes one parameter carries into a column other than a BLOB.
constexpr std::size_t kMaxParamBytes = 32765;

bool IsBlob(TFbFieldType AType) { return AType == fftTextBlob || AType == fftBinaryBlob; }

// Columns in which no stored value reads as the empty text, so that an empty text coming back can only be
// the NULL that a row shows that way: numbers, dates, times and BOOLEAN, which hold no text, and fixed-length
// binary data, which an empty value would fill with zero bytes.
bool EmptyReadsOnlyAsNull(TFbFieldType AType, bool ABinary) {
  switch (AType) {
    case fftChar:
      return ABinary;
    case fftSmallInt:
    case fftInteger:
    case fftBigInt:
    case fftFloat:
    case fftDouble:
    case fftNumeric:
    case fftDate:
    case fftTime:
    case fftTimestamp:
    case fftBoolean:
      return true;
    default:
      return false;
  }
}

// The bytes that hex digits stand for (either case, two for each byte); nullopt when the text is not that.
std::optional<std::string> FromHex(const std::string& AText) {
  const auto digit = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  if (AText.size() % 2 != 0) return std::nullopt;
  std::string bytes(AText.size() / 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = digit(AText[2 * i]), low = digit(AText[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<char>(high * 16 + low);
  }
  return bytes;
}

void BindParams(TFbQuery& AQuery, const ordered_json& AParams) {
  if (AParams.is_null()) return;
  if (!AParams.is_object()) throw EInvalidRequest("Statement parameters must be a JSON object");
  for (auto it = AParams.begin(); it != AParams.end(); ++it) AQuery.SetParam(it.key(), it.value());
}

}  // namespace

// Why TDBWaits' defaults are what they are:
// - ConnectTimeout 3 s: a connection attempt cannot be broken off, only timed out, and the service's stop must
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

struct TDBWorkerThread::TResource {
  const char* Table;
};

namespace {

// Binds one member of a body to the parameter AParam of the statement that writes its column, in the form
// the column takes: what a row read gives for it comes back as the same value.
void BindMember(TFbQuery& AQuery, const std::string& AParam, const std::string& AMember, TFbFieldType AType,
                bool ABinary, const ordered_json& AValue) {
  const auto refuse = [&](const std::string& AReason) {
    throw EInvalidRequest(Format("Member \"%s\": %s", RequestNameText(AMember), AReason));
  };
  switch (AValue.type()) {
    case ordered_json::value_t::object:
    case ordered_json::value_t::array:
      refuse(Format("a JSON %s cannot be a column value", std::string(AValue.type_name())));
      break;
    case ordered_json::value_t::null:
      AQuery.SetNull(AParam);
      return;
    case ordered_json::value_t::number_unsigned: {
      const uint64_t value = AValue.get<uint64_t>();
      if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        refuse(Format("%s does not fit in a 64-bit integer", std::to_string(value)));
      break;
    }
    default:
      break;
  }
  if (AValue.is_string() && AValue.get_ref<const std::string&>().empty() &&
      EmptyReadsOnlyAsNull(AType, ABinary)) {
    AQuery.SetNull(AParam);
    return;
  }
  if (ABinary) {
    // Sent as text, "00ff" would be stored as its four characters: the hex form rows are read in is decoded.
    if (!AValue.is_string()) refuse("binary data is written as hex digits, two for each byte");
    const std::optional<std::string> bytes = FromHex(AValue.get_ref<const std::string&>());
    if (!bytes) refuse("binary data is written as hex digits, two for each byte");
    if (bytes->size() > kMaxParamBytes && !IsBlob(AType))
      refuse(
          Format("%zu bytes are more than 32765, the most a column other than a BLOB takes", bytes->size()));
    AQuery.SetBytes(AParam, *bytes);
    return;
  }
  if (AValue.is_string()) {
    const std::string& text = AValue.get_ref<const std::string&>();
    if (text.size() > kMaxParamBytes && !IsBlob(AType))
      refuse(Format("a text of %zu bytes is longer than 32765, the most a column other than a BLOB takes",
                    text.size()));
  }
  AQuery.SetParam(AParam, AValue);
}

}  // namespace

const TDBWorkerThread::TResource TDBWorkerThread::kContragents{"R_CONTRAGENTS"};
const TDBWorkerThread::TResource TDBWorkerThread::kCategories{"R_CATEGORIES"};

TDBWorkerThread::TDBWorkerThread(TSharedAppContext* AContext, const TDBWaits& AWaits)
    : FContext(AContext),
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
  FDatabase->Abort();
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
auto TDBWorkerThread::RunStatement(TFbTransaction& ATransaction, TBody&& ABody) {
  ++FRequests;
  struct TLeave {
    std::atomic<int>& Requests;
    ~TLeave() { --Requests; }
  } leave{FRequests};
  std::unique_lock<TTimedLock> guard(FLock, std::defer_lock);
  if (!guard.try_lock_for(std::chrono::milliseconds(FWaits.LockWaitMs)))
    throw EFbError(Format("The database did not answer within %s: the connection is still busy",
                          DurationText(FWaits.LockWaitMs)));
  return RunLocked(ATransaction, std::forward<TBody>(ABody));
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
  const TPelmorConfig& config = Config();
  FDatabase->SetDatabaseName(config.Dsn);
  FDatabase->SetParam("user_name", config.User);
  FDatabase->SetParam("password", config.Password);
  FDatabase->SetParam("lc_ctype", kConnectionCharSet);
  FDatabase->SetParam("connect_timeout", std::to_string(FWaits.ConnectTimeout));
  FDatabase->Connect();
  // The tables may have changed while the worker was away.
  FTables.clear();
  FTableFormats.clear();
  Log(llInfo, "Connected to database: " + config.Dsn);
  FContext->SetWorkerStatus(kWorkerName, stOK, "Connected");
}

void TDBWorkerThread::CheckConnection() {
  // A connection reads as open until something tries it, so a restarted server would otherwise be noticed
  // only by failing requests, never reconnected.
  if (FDatabase->Connected() && !FDatabase->Ping() && !Terminated())
    Log(llWarn, "Lost connection to database: " + Config().Dsn);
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
      std::lock_guard<TTimedLock> guard(FLock);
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
    const int64_t retryMilliseconds = int64_t{std::max(1, Config().RetryInterval)} * 1000;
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
  const int32_t count = RunStatement(*FReadTransaction, [&] {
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
  return RunStatement(*FTransaction, [&] {
    TFbQuery query(*FDatabase, *FTransaction);
    query.SetSQL(ASQL);
    BindParams(query, AParams);
    return static_cast<int32_t>(query.ExecSQL());
  });
}

std::vector<std::string> TDBWorkerThread::GetTableColumns(const std::string& ATable) {
  return RunStatement(*FReadTransaction, [&] { return TableColumns(*FDatabase, *FReadTransaction, ATable); });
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
      columns.push_back({field.Name(), field.DataType(), field.Binary()});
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
  return RunStatement(*FReadTransaction, [&]() -> std::string {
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
std::string TDBWorkerThread::CreateRow(const TResource& AResource, const ordered_json& ABody) {
  CheckRowBody(ABody);
  const int32_t rows = RunStatement(*FTransaction, [&] {
    const std::vector<const TColumn*> columns =
        ResolveColumns(AResource.Table, ABody, Columns(AResource, *FTransaction));
    TFbQuery query(*FDatabase, *FTransaction);
    query.SetSQL(InsertSQL(AResource.Table, columns));
    std::size_t i = 0;
    for (auto it = ABody.begin(); it != ABody.end(); ++it, ++i)
      BindMember(query, MemberParam(i), it.key(), columns[i]->Type, columns[i]->Binary, it.value());
    return static_cast<int32_t>(query.ExecSQL());
  });
  return rows > 0 ? kReplyOk : kReplyInsertFailed;
}

std::string TDBWorkerThread::UpdateRow(const TResource& AResource, int32_t AId, const ordered_json& ABody) {
  CheckRowBody(ABody);
  const int32_t rows = RunStatement(*FTransaction, [&] {
    const std::vector<const TColumn*> columns =
        ResolveColumns(AResource.Table, ABody, Columns(AResource, *FTransaction));
    TFbQuery query(*FDatabase, *FTransaction);
    query.SetSQL(UpdateSQL(AResource.Table, columns));
    std::size_t i = 0;
    for (auto it = ABody.begin(); it != ABody.end(); ++it, ++i)
      BindMember(query, MemberParam(i), it.key(), columns[i]->Type, columns[i]->Binary, it.value());
    query.SetInt64("ID_PARAM", AId);
    return static_cast<int32_t>(query.ExecSQL());
  });
  return rows > 0 ? kReplyOk : kReplyUpdateFailed;
}

std::string TDBWorkerThread::DeleteRow(const TResource& AResource, int32_t AId) {
  const int32_t rows = RunStatement(*FTransaction, [&] {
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
std::string TDBWorkerThread::CreateContragent(const ordered_json& ABody) { return CreateRow(kContragents, ABody); }
std::string TDBWorkerThread::UpdateContragent(int32_t AId, const ordered_json& ABody) {
  return UpdateRow(kContragents, AId, ABody);
}
std::string TDBWorkerThread::DeleteContragent(int32_t AId) { return DeleteRow(kContragents, AId); }

std::string TDBWorkerThread::GetCategoriesJSON() { return GetListJSON(kCategories); }
std::string TDBWorkerThread::GetCategoryJSON(int32_t AId) { return GetRowJSON(kCategories, AId); }
std::string TDBWorkerThread::CreateCategory(const ordered_json& ABody) { return CreateRow(kCategories, ABody); }
std::string TDBWorkerThread::UpdateCategory(int32_t AId, const ordered_json& ABody) {
  return UpdateRow(kCategories, AId, ABody);
}
std::string TDBWorkerThread::DeleteCategory(int32_t AId) { return DeleteRow(kCategories, AId); }

}  // namespace kovira
