// The database worker of pelmor: owns the service's one Firebird connection, keeps it open from its own
// thread, and runs the statements and table operations that the API's request threads ask for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fbclient/fberror.h"
#include "fbclient/fbfield.h"
#include "fbclient/fbquery.h"
#include "framework/appcontext.h"
#include "framework/base/timedlock.h"
#include "framework/platform/thread.h"
#include "pelmor/rowstatement.h"

namespace kovira {
class TFbConnection;
class TFbTransaction;
}  // namespace kovira

namespace kovira::pelmor {

// The database the worker serves.
struct TDBSettings {
  std::string Dsn;  // connection string (server and path or alias)
  std::string User;
  std::string Password;
  int RetryInterval = 10;  // seconds before connecting again after a failure; below 1 counts as 1
};

// The bounded waits of the database worker (why these values: threadsync.cpp). Tests shorten them.
struct TDBWaits {
  int32_t ConnectTimeout = 3;     // seconds each answer of an attach may take
  int32_t CallTimeoutMs = 10000;  // longest one call on the connection may take before it is broken off
  int32_t LockWaitMs = 5000;      // longest a request waits for the connection before it answers an error
  int32_t RowLockTimeout = 5;     // seconds a write waits for a row that another transaction holds
};

// Statements: every text is UTF-8 both ways. The connection uses the character set UTF8, so the server
// converts from whatever character set a column is stored in, and text that a column cannot store fails the
// statement instead of being altered.
//
// Row values in JSON, by the column's type (JSON null is never written):
//   SMALLINT, INTEGER                       integer            NULL -> 0
//   BOOLEAN                                 true / false       NULL -> false
//   FLOAT, DOUBLE PRECISION, NUMERIC/DECIMAL number            NULL -> 0
//   everything else                         string             NULL -> ""
//     BIGINT as its decimal digits (JavaScript clients cannot hold every 64-bit integer as a number),
//     DATE "yyyy-mm-dd", TIME "hh:nn:ss", TIMESTAMP "yyyy-mm-dd hh:nn:ss" (".zzz" milliseconds appended to
//     the last two when they are not zero), text and text blobs as they are, binary data as lower-case hex.
// The table operations take the same forms back, so a row read and sent back as it came stores what it held:
// binary data (BLOBs other than text, CHAR/VARCHAR of character set OCTETS) as hex digits in either case,
// two for each byte; an empty text as NULL in a column where no value reads as the empty text (numbers, dates
// and times, BOOLEAN, fixed-length binary data).
//
// Failure: every statement either commits or is rolled back before the error leaves the worker, so a failed
// request leaves neither changes nor an open transaction behind. A lost connection is closed at once and
// reopened by the next statement or by the worker's once-a-second check.
//
// Bounded waits (TDBWaits): a server that stops answering (its host frozen, a network that drops packets)
// holds no request, check or stop for long. A call past CallTimeoutMs is broken off and the connection opened
// again; a request that does not get the connection within LockWaitMs answers an error, so every request
// answers within LockWaitMs + CallTimeoutMs; Terminate breaks off what the connection is doing at once.
//
// Kept statements: each served table's list, read and delete statements are prepared once and kept on the
// connection, with the table's columns, until the connection is closed or reopened, a statement on the table
// fails, or the once-a-second check finds that the table's columns changed. A statement kept prepared holds
// the table in use: the server refuses to drop it meanwhile (adding, changing and dropping columns work).
class TDBWorkerThread : public TThread {
 public:
  static constexpr const char* kWorkerName = "DBWorker";

  // AContext: not owned; must outlive the worker. Does not connect: the thread body does, once started
  // (CreateThread).
  TDBWorkerThread(TSharedAppContext* AContext, TDBSettings ASettings, const TDBWaits& AWaits = TDBWaits());
  // REQUIRES: the thread has ended. Waits for requests still inside an operation (after Terminate they end
  // within the connect time-out).
  ~TDBWorkerThread() override;

  // Runs a statement with a result set; one object per row, members named by the columns as the database
  // reports them, in column order. AParams: null, or a JSON object whose members are bound to the SQL text's
  // parameters of the same names. Raises EFbError (or nlohmann::json errors) with the message.
  nlohmann::ordered_json ExecuteQuery(const std::string& ASQL,
                                      const nlohmann::ordered_json& AParams = nullptr);
  // Runs an INSERT, UPDATE or DELETE; returns the rows affected (-1 when the server does not tell).
  int32_t ExecuteCommand(const std::string& ASQL, const nlohmann::ordered_json& AParams = nullptr);
  // The column names of a table, in column order, from the database's system tables; empty when no such
  // table.
  std::vector<std::string> GetTableColumns(const std::string& ATable);

  // Table operations: each answers the reply text, always JSON. Errors of the statement propagate.
  // Body members name columns; a name matches the column of exactly that name, or else the column an
  // unquoted identifier of that name would mean (its upper case). Anything else raises EInvalidRequest, and
  // so does a value that the server refuses for its column (the server's message after the member's name)
  // or would store changed (see BindMember).
  std::string GetContragentsJSON();
  std::string GetContragentJSON(int32_t AId);
  std::string CreateContragent(const nlohmann::ordered_json& ABody);
  std::string UpdateContragent(int32_t AId, const nlohmann::ordered_json& ABody);
  std::string DeleteContragent(int32_t AId);

  std::string GetCategoriesJSON();
  std::string GetCategoryJSON(int32_t AId);
  std::string CreateCategory(const nlohmann::ordered_json& ABody);
  std::string UpdateCategory(int32_t AId, const nlohmann::ordered_json& ABody);
  std::string DeleteCategory(int32_t AId);

  // Also breaks off whatever the connection is doing, so that a request or the thread body held by a
  // server that does not answer returns at once with an error; later statements fail without connecting.
  // Any thread may call it.
  void Terminate() override;

 protected:
  void Execute() override;

 private:
  struct TResource;
  static const TResource kContragents;
  static const TResource kCategories;

  std::string GetListJSON(const TResource& AResource);
  std::string GetRowJSON(const TResource& AResource, int32_t AId);
  // The reply of a list (AId empty) or of a read: the rows written as JSON text straight from the kept
  // statement's fields.
  std::string ReadJSON(const TResource& AResource, std::optional<int32_t> AId);
  std::string CreateRow(const TResource& AResource, const nlohmann::ordered_json& ABody);
  std::string UpdateRow(const TResource& AResource, int32_t AId, const nlohmann::ordered_json& ABody);
  // Runs the INSERT of a row body, or the UPDATE of row AId; answers the rows affected.
  int32_t WriteRow(const TResource& AResource, const nlohmann::ordered_json& ABody,
                   std::optional<int32_t> AId);
  std::string DeleteRow(const TResource& AResource, int32_t AId);
  using TColumn = TTableColumn;
  // What is kept of one served table (see Kept statements above).
  struct TTableCache {
    std::unique_ptr<TFbQuery> List, Row;  // on FReadTransaction
    std::unique_ptr<TFbQuery> Delete;     // on FTransaction
    std::optional<std::vector<TColumn>> Columns;
    std::size_t ReplySize = 0;  // of the last list or read, to size the next one's text at once
  };
  // ATransaction active. The table's columns, as a statement on it describes them.
  const std::vector<TColumn>& Columns(const TResource& AResource, TFbTransaction& ATransaction)
      REQUIRES(FLock);
  // The kept statement in ASlot, made on ATransaction with ASQL when there is none.
  TFbQuery& KeptQuery(std::unique_ptr<TFbQuery>& ASlot, TFbTransaction& ATransaction, const std::string& ASQL)
      REQUIRES(FLock);
  // After AError failed a write of ABody: raises EInvalidRequest with AError's message and the name of the
  // first member whose value the server refuses by itself with exactly that error, message included (a
  // date that is none, text in a number column, a text too long, a number out of range). Returns when
  // there is none: the row as a whole was refused (a constraint, a trigger), which AError says itself.
  void NameRefusedMember(const TResource& AResource, const nlohmann::ordered_json& ABody,
                         const std::vector<const TColumn*>& AColumns, const EFbError& AError) REQUIRES(FLock);
  // Drops every kept statement and column list when the served tables' columns have changed since the last
  // check.
  void CheckTableFormats() REQUIRES(FLock);

  void EnsureConnected() REQUIRES(FLock);
  // ATransaction: one of the worker's own, used once FLock is held.
  // Takes FLock, connects when needed, starts ATransaction, runs ABody (under FLock: a body begins with
  // FLock.AssertHeld()), commits. On any failure the transaction is rolled back (and a lost connection
  // closed) before the error is raised again.
  template <class TBody>
  auto RunStatement(TFbTransaction* ATransaction, TBody&& ABody) EXCLUDES(FLock);
  // RunStatement for a caller that holds FLock already.
  template <class TBody>
  auto RunLocked(TFbTransaction& ATransaction, TBody&& ABody) REQUIRES(FLock);
  // The thread body's check.
  void CheckConnection() REQUIRES(FLock);
  void DropConnection() noexcept REQUIRES(FLock);
  // Sleeps AMilliseconds (any length) or until the thread is told to terminate.
  void Wait(int64_t AMilliseconds);

  TSharedAppContext* FContext;  // not owned; internally locked
  const TDBSettings FSettings;
  const TDBWaits FWaits;
  std::atomic<int> FRequests{0};  // callers inside RunStatement, waiting for FLock or holding it
  // Serialises every use of FDatabase and the transactions, and the status it reports; FDatabase->Abort
  // needs no lock.
  TTimedLock FLock;
  // The connection and its transactions are made by the constructor and freed by the destructor; what they
  // do is guarded by FLock.
  std::unique_ptr<TFbConnection> FDatabase PT_GUARDED_BY(FLock);
  std::unique_ptr<TFbTransaction> FTransaction PT_GUARDED_BY(FLock);  // for writes
  // Reads run read-only: committing them writes nothing, where every read-write commit costs the server a
  // forced write, which made reads about ten times slower.
  std::unique_ptr<TFbTransaction> FReadTransaction PT_GUARDED_BY(FLock);
  // Read-only. The thread body's check of the tables runs in a transaction of its own, so that it never ends
  // one that a statement left open.
  std::unique_ptr<TFbTransaction> FCheckTransaction PT_GUARDED_BY(FLock);
  std::map<const TResource*, TTableCache> FTables GUARDED_BY(FLock);
  // The served tables' columns and record formats as last read, empty before the first check on a
  // connection.
  std::string FTableFormats GUARDED_BY(FLock);
};

}  // namespace kovira::pelmor
