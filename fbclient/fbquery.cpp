/*
 * Runs one SQL statement through the client library: TFbQuery forwards to TImpl, which holds the
 * parsed SQL, the parameter values, the prepared statement with its output metadata and row
 * buffer, and the open cursor. SetSQL turns ":NAME" parameters into positional ones and resets
 * their values. Open and ExecSQL prepare on demand, which describes the output columns into
 * FFields, then build a fresh input message from the values and execute. Fetched rows land in
 * OutBuffer and are decoded into FFields. Link objects registered with the connection and the
 * transaction let those owners close the cursor or free the statement when they close.
 */
#include "fbclient/fbquery.h"

#include <ibase.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

#include "fbclient/fbapi.h"
#include "fbclient/fbconnection.h"
#include "fbclient/fbfielddecoder.h"
#include "fbclient/fbsqlparams.h"
#include "fbclient/fbtransaction.h"
#include "framework/base/strutils.h"

namespace kovira {

using fb::TStatus;

namespace {

// vkBytes differs from vkString only in being sent without character set conversion.
enum TValueKind { vkNull, vkInt, vkDouble, vkBool, vkString, vkBytes };

// Int holds the value of vkInt and the 0 or 1 of vkBool; Text holds both texts and bytes.
struct TParamValue {
  TValueKind Kind = vkNull;
  int64_t Int = 0;
  double Double = 0;
  std::string Text;
};

// Trims and upper-cases, so " name " finds the key NAME that the parsed SQL stored.
std::string Upper(const std::string& AText) {
  std::string Result = Trim(AText);
  for (char& C : Result) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  return Result;
}

// Message metadata handed out by the client carries a reference that its user releases.
struct TMetaRef {
  Firebird::IMessageMetadata* Meta = nullptr;
  TMetaRef() = default;
  explicit TMetaRef(Firebird::IMessageMetadata* AMeta) : Meta(AMeta) {}
  ~TMetaRef() {
    if (Meta) Meta->release();
  }
  // Not copyable, so the reference is released exactly once.
  TMetaRef(const TMetaRef&) = delete;
  TMetaRef& operator=(const TMetaRef&) = delete;
};

}  // namespace

struct TFbQuery::TImpl {
  // Links to the two owners; each tells the query when its owner ends.
  struct TConnectionLink : fb::TFbChild {
    TImpl* Query = nullptr;
    // Closing the connection frees the statement; once the connection is destroyed its pointer is
    // nulled, so Att() throws instead of reaching it.
    void OwnerClosing(bool ADestroyed) override {
      Query->FreeStatement();
      if (ADestroyed) {
        Query->Connection = nullptr;
        // The transaction object is made on the same connection and has lost it too.
      }
    }
  };
  struct TTransactionLink : fb::TFbChild {
    TImpl* Query = nullptr;
    void OwnerClosing(bool ADestroyed) override {
      // Only the cursor runs in the transaction, so only the cursor is closed; the prepared
      // statement stays.
      Query->CloseCursor();
      if (ADestroyed) Query->Transaction = nullptr;
    }
  };

  TFbQuery* Self = nullptr;
  TFbConnection::TImpl* Connection = nullptr;    // null after the connection was destroyed
  TFbTransaction::TImpl* Transaction = nullptr;  // null after the transaction was destroyed
  TConnectionLink ConnectionLink;
  TTransactionLink TransactionLink;

  TFbParsedSql Parsed;
  std::map<std::string, TParamValue> Params;  // upper-case name -> value; every name of Parsed.Names

  fb::THandle<Firebird::IStatement> Statement;    // null until prepared
  Firebird::IMessageMetadata* OutMeta = nullptr;  // owned reference, with Statement
  unsigned StatementType = 0;
  std::vector<unsigned char> OutBuffer;
  fb::THandle<Firebird::IResultSet> Cursor;     // null while no result set is open
  // Kept so that the blobs of later rows are read in the transaction the cursor was opened in.
  Firebird::ITransaction* CursorTra = nullptr;  // the transaction Cursor runs in (not owned)
  bool Eof = true;
  bool Open = false;

  std::string Iconv() const { return Connection ? Connection->IconvCharSet : std::string(); }

  Firebird::IAttachment* Att() const {
    if (!Connection) throw EFbError("Not connected to a database");
    return Connection->Att();
  }
  Firebird::ITransaction* Tra() const {
    if (!Transaction) throw EFbError("The query's transaction no longer exists");
    return Transaction->Tra();
  }

  void CloseCursor() {
    Cursor.CloseOrRelease(fb::kClose);
    CursorTra = nullptr;
    Open = false;
    Eof = true;
  }

  // The cursor is closed before the statement it was opened from is freed.
  void FreeStatement() {
    CloseCursor();
    if (OutMeta) OutMeta->release();
    OutMeta = nullptr;
    Statement.CloseOrRelease(fb::kFree);
  }

  TParamValue& Param(const std::string& AName) {
    auto It = Params.find(Upper(AName));
    if (It == Params.end()) throw EFbError(Format("Parameter \"%s\" not found in the SQL text", AName));
    return It->second;
  }

  void Prepare();
  // Builds the input message for the current parameter values (creating blobs for text to blob parameters).
  void BuildInput(Firebird::ITransaction* ATra, TMetaRef& AMeta, std::vector<unsigned char>& ABuffer);
  void DecodeRow(Firebird::ITransaction* ATra);
  bool Fetch();
  bool IsSelect() const {
    return StatementType == isc_info_sql_stmt_select || StatementType == isc_info_sql_stmt_select_for_upd;
  }
};

void TFbQuery::TImpl::Prepare() {
  // Already prepared: nothing to do until SetSQL or an owner frees the statement.
  if (Statement) return;
  Firebird::IAttachment* A = Att();
  Firebird::ITransaction* T = Tra();
  // With parameter checking, the positional text is sent; either text is first converted from
  // UTF-8 to the connection's character set.
  std::string Sql = fb::FromUtf8(Self->FParamCheck ? Parsed.Sql : Self->FSQL, Iconv(), "the SQL text");
  if (Trim(Sql).empty()) throw EFbError("The SQL text is empty");
  fb::Call(Connection, [&] {
    TStatus Status;
    Statement.reset(A->prepare(&Status, T, static_cast<unsigned>(Sql.size()), Sql.c_str(), SQL_DIALECT_V6,
                               Firebird::IStatement::PREPARE_PREFETCH_METADATA));
    try {
      StatementType = Statement->getType(&Status);
      TMetaRef In(Statement->getInputMetadata(&Status));
      unsigned InCount = In.Meta->getCount(&Status);
      // The server counts every marker and the parser only named ones: "A = ? AND B = :B" gives 2
      // against 1 and is refused here.
      if (InCount != Parsed.Names.size())
        throw EFbError(
            Format("The statement has %d parameter(s) but %d named one(s): use :NAME parameters only",
                   static_cast<int>(InCount), static_cast<int>(Parsed.Names.size())));
      OutMeta = Statement->getOutputMetadata(&Status);
      unsigned Count = OutMeta->getCount(&Status);
      // One buffer, sized once, receives every fetched row.
      OutBuffer.assign(OutMeta->getMessageLength(&Status), 0);
      Self->FFields.assign(Count, TFbField());
      for (unsigned I = 0; I < Count; ++I) TFbFieldDecoder::Describe(Self->FFields[I], OutMeta, I, Iconv());
    } catch (...) {
      Self->FFields.clear();
      FreeStatement();
      throw;
    }
  });
}

// Runs two passes over the parameters: the first declares each value's type in a builder, and the
// second writes the null indicators and values at the offsets of the resulting metadata. With no
// parameters, AMeta stays null and ABuffer stays empty.
void TFbQuery::TImpl::BuildInput(Firebird::ITransaction* ATra, TMetaRef& AMeta,
                                 std::vector<unsigned char>& ABuffer) {
  TStatus Status;
  TMetaRef In(Statement->getInputMetadata(&Status));
  unsigned Count = In.Meta->getCount(&Status);
  if (Count == 0) return;
  // Our own message layout: each value goes in the type it has and the server converts it to the parameter's
  // type; texts go as UTF-8, which the server transliterates to the column's character set.
  Firebird::IMetadataBuilder* Builder = In.Meta->getBuilder(&Status);
  try {
    for (unsigned I = 0; I < Count; ++I) {
      // SetSQL gave every parsed name an entry, so operator[] only looks it up here; a name used
      // twice reads the same value at both places.
      const TParamValue& V = Params[Parsed.Names[I]];
      unsigned Type = In.Meta->getType(&Status, I) & ~1u;
      auto SetInt64 = [&] {
        Builder->setType(&Status, I, SQL_INT64);
        Builder->setLength(&Status, I, sizeof(int64_t));
        Builder->setScale(&Status, I, 0);
      };
      switch (V.Kind) {
        // A NULL keeps the server's type; only its indicator is set below.
        case vkNull:
          break;
        case vkInt:
          SetInt64();
          break;
        case vkDouble:
          Builder->setType(&Status, I, SQL_DOUBLE);
          Builder->setLength(&Status, I, sizeof(double));
          Builder->setScale(&Status, I, 0);
          break;
        case vkBool:
          // A BOOLEAN parameter takes the flag as it is; any other type gets it as the integer 0
          // or 1.
          if (Type != SQL_BOOLEAN) SetInt64();
          break;
        case vkString:
        case vkBytes:
          if (Type != SQL_BLOB) {
            if (V.Text.size() > 32765)
              throw EFbError(Format("Parameter %s: a %s of %d bytes is longer than 32765", Parsed.Names[I],
                                    V.Kind == vkBytes ? "binary value" : "text",
                                    static_cast<int>(V.Text.size())));
            Builder->setType(&Status, I, SQL_VARYING);
            Builder->setSubType(&Status, I, 0);
            Builder->setScale(&Status, I, 0);
            // OCTETS: the server takes the bytes as they are, where it would transliterate a text.
            Builder->setCharSet(&Status, I, V.Kind == vkBytes ? fb::CS_OCTETS : fb::CS_UTF8);
            // An empty text still declares a length of 1; the 0 in its length prefix marks it as
            // empty.
            Builder->setLength(&Status, I, std::max<unsigned>(1, static_cast<unsigned>(V.Text.size())));
          }
          break;
      }
    }
    AMeta.Meta = Builder->getMetadata(&Status);
  } catch (...) {
    // The builder is released on both paths; the built metadata is then held by AMeta.
    Builder->release();
    throw;
  }
  Builder->release();

  Firebird::IMessageMetadata* M = AMeta.Meta;
  ABuffer.assign(M->getMessageLength(&Status), 0);
  for (unsigned I = 0; I < Count; ++I) {
    const TParamValue& V = Params[Parsed.Names[I]];
    unsigned char* Data = ABuffer.data() + M->getOffset(&Status, I);
    // The indicator is -1 for NULL and 0 for a value.
    int16_t Null = V.Kind == vkNull ? -1 : 0;
    std::memcpy(ABuffer.data() + M->getNullOffset(&Status, I), &Null, sizeof(Null));
    unsigned Type = M->getType(&Status, I) & ~1u;
    switch (V.Kind) {
      case vkNull:
        break;
      case vkInt:
        std::memcpy(Data, &V.Int, sizeof(int64_t));
        break;
      case vkDouble:
        std::memcpy(Data, &V.Double, sizeof(double));
        break;
      case vkBool:
        if (Type == SQL_BOOLEAN) {
          *Data = V.Int ? 1 : 0;
        } else {
          int64_t One = V.Int ? 1 : 0;
          std::memcpy(Data, &One, sizeof(One));
        }
        break;
      case vkString:
      case vkBytes:
        if (Type == SQL_BLOB) {
          // A blob is created in the connection character set, which the server converts to the column's.
          unsigned CharSet = M->getCharSet(&Status, I) & 0xFF;
          // Text for a text blob is converted from UTF-8 to the blob's character set; bytes, or
          // any value for a binary blob, go as they are.
          std::string Bytes = V.Kind == vkString && M->getSubType(&Status, I) == isc_blob_text
                                  ? fb::FromUtf8(V.Text, fb::IconvNameById(CharSet), "a text parameter")
                                  : V.Text;
          // createBlob writes the new blob's id into the parameter's slot in the message.
          fb::THandle<Firebird::IBlob> Blob(
              Att()->createBlob(&Status, ATra, reinterpret_cast<ISC_QUAD*>(Data), 0, nullptr));
          // Written in segments of 32768 bytes: 70000 bytes go as 32768, 32768 and 4464.
          for (size_t Pos = 0; Pos < Bytes.size(); Pos += 32768) {
            size_t Part = std::min<size_t>(32768, Bytes.size() - Pos);
            Blob->putSegment(&Status, static_cast<unsigned>(Part), Bytes.data() + Pos);
          }
          Blob.Close(fb::kClose);
        } else {
          // Fits in 16 bits, because non-blob values were limited to 32765 bytes in the first
          // pass.
          uint16_t Length = static_cast<uint16_t>(V.Text.size());
          std::memcpy(Data, &Length, sizeof(Length));
          std::memcpy(Data + sizeof(Length), V.Text.data(), V.Text.size());
        }
        break;
    }
  }
}

// Decodes every column of OutBuffer; ATra is the transaction that blobs are read in.
void TFbQuery::TImpl::DecodeRow(Firebird::ITransaction* ATra) {
  Firebird::IAttachment* A = Att();
  for (size_t I = 0; I < Self->FFields.size(); ++I)
    TFbFieldDecoder::Decode(Self->FFields[I], OutMeta, static_cast<unsigned>(I), OutBuffer.data(), A, ATra);
}

bool TFbQuery::TImpl::Fetch() {
  TStatus Status;
  // At the end the fields are not touched, so they still hold the last row.
  if (Cursor->fetchNext(&Status, OutBuffer.data()) == Firebird::IStatus::RESULT_NO_DATA) return false;
  DecodeRow(CursorTra);
  return true;
}

// --- TFbQuery ---

TFbQuery::TFbQuery(TFbConnection& AConnection, TFbTransaction& ATransaction)
    : FImpl(std::make_unique<TImpl>()) {
  FImpl->Self = this;
  FImpl->Connection = &AConnection.Impl();
  FImpl->Transaction = &ATransaction.Impl();
  FImpl->ConnectionLink.Query = FImpl.get();
  FImpl->TransactionLink.Query = FImpl.get();
  // Registering in both owners' lists lets them reach the query through the links when they close.
  FImpl->Connection->Queries.push_back(&FImpl->ConnectionLink);
  FImpl->Transaction->Queries.push_back(&FImpl->TransactionLink);
}

TFbQuery::~TFbQuery() {
  fb::TCallScope Scope(FImpl->Connection);
  FImpl->FreeStatement();
  // Unregisters only from owners that still exist; a destroyed owner has already nulled its
  // pointer.
  if (FImpl->Connection) TFbConnection::TImpl::Remove(FImpl->Connection->Queries, &FImpl->ConnectionLink);
  if (FImpl->Transaction) TFbConnection::TImpl::Remove(FImpl->Transaction->Queries, &FImpl->TransactionLink);
}

void TFbQuery::SetSQL(const std::string& ASQL) {
  {
    fb::TCallScope Scope(FImpl->Connection);
    // The prepared statement belongs to the old text and is freed first.
    FImpl->FreeStatement();
  }
  FFields.clear();
  FSQL = ASQL;
  // Without checking, the text is kept whole with no names, so Prepare accepts it only when it has
  // no parameter markers.
  FImpl->Parsed = FParamCheck ? ParseNamedParams(FSQL) : TFbParsedSql{FSQL, {}};
  FImpl->Params.clear();
  // A name used twice gets one entry, and every entry starts as NULL.
  for (const std::string& Name : FImpl->Parsed.Names) FImpl->Params[Name] = TParamValue();
}

void TFbQuery::SetParamCheck(bool ACheck) {
  if (ACheck == FParamCheck) return;
  FParamCheck = ACheck;
  // Parsing again with the new setting drops every parameter value.
  SetSQL(FSQL);
}

std::vector<std::string> TFbQuery::ParamNames() const {
  std::vector<std::string> Result;
  // Keeps first appearances only: the parsed names A, B, A give A, B.
  for (const std::string& Name : FImpl->Parsed.Names)
    if (std::find(Result.begin(), Result.end(), Name) == Result.end()) Result.push_back(Name);
  return Result;
}

bool TFbQuery::HasParam(const std::string& AName) const { return FImpl->Params.count(Upper(AName)) > 0; }

void TFbQuery::SetParam(const std::string& AName, const nlohmann::ordered_json& AValue) {
  TParamValue& P = FImpl->Param(AName);
  // The value is built separately and assigned only at the end, so a rejected value leaves the old
  // one in place.
  TParamValue V;
  switch (AValue.type()) {
    case nlohmann::ordered_json::value_t::null:
      break;
    case nlohmann::ordered_json::value_t::boolean:
      V.Kind = vkBool;
      V.Int = AValue.get<bool>() ? 1 : 0;
      break;
    case nlohmann::ordered_json::value_t::number_integer:
      V.Kind = vkInt;
      V.Int = AValue.get<int64_t>();
      break;
    case nlohmann::ordered_json::value_t::number_unsigned: {
      uint64_t U = AValue.get<uint64_t>();
      // Non-negative integers may arrive as unsigned; 9223372036854775808 and above do not fit in
      // int64_t and are refused.
      if (U > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw EFbError(Format("Parameter %s: %s does not fit in a 64-bit integer", AName, std::to_string(U)));
      V.Kind = vkInt;
      V.Int = static_cast<int64_t>(U);
      break;
    }
    case nlohmann::ordered_json::value_t::number_float:
      V.Kind = vkDouble;
      V.Double = AValue.get<double>();
      break;
    case nlohmann::ordered_json::value_t::string:
      V.Kind = vkString;
      V.Text = AValue.get<std::string>();
      break;
    default:
      throw EFbError(Format("Parameter %s: a JSON %s cannot be a parameter value", AName,
                            std::string(AValue.type_name())));
  }
  P = std::move(V);
}

void TFbQuery::SetNull(const std::string& AName) { FImpl->Param(AName) = TParamValue(); }

void TFbQuery::SetInt64(const std::string& AName, int64_t AValue) {
  TParamValue& P = FImpl->Param(AName);
  // Reset first so that no Text or number of an earlier kind stays behind.
  P = TParamValue();
  P.Kind = vkInt;
  P.Int = AValue;
}

void TFbQuery::SetDouble(const std::string& AName, double AValue) {
  TParamValue& P = FImpl->Param(AName);
  P = TParamValue();
  P.Kind = vkDouble;
  P.Double = AValue;
}

void TFbQuery::SetString(const std::string& AName, const std::string& AValue) {
  TParamValue& P = FImpl->Param(AName);
  P = TParamValue();
  P.Kind = vkString;
  P.Text = AValue;
}

void TFbQuery::SetBytes(const std::string& AName, const std::string& AValue) {
  TParamValue& P = FImpl->Param(AName);
  P = TParamValue();
  P.Kind = vkBytes;
  P.Text = AValue;
}

void TFbQuery::SetBool(const std::string& AName, bool AValue) {
  TParamValue& P = FImpl->Param(AName);
  P = TParamValue();
  P.Kind = vkBool;
  P.Int = AValue ? 1 : 0;
}

void TFbQuery::ClearParams() {
  for (auto& [Name, Value] : FImpl->Params) Value = TParamValue();
}

void TFbQuery::Prepare() { FImpl->Prepare(); }

void TFbQuery::Open() {
  // A result set that is still open is closed before the statement executes again.
  Close();
  FImpl->Prepare();
  Firebird::ITransaction* Tra = FImpl->Tra();
  // Statements without output columns are refused before anything is executed.
  if (FFields.empty()) throw EFbError("The statement returns no columns: use ExecSQL");
  fb::Call(FImpl->Connection, [&] {
    TStatus Status;
    TMetaRef InMeta;
    std::vector<unsigned char> InBuffer;
    FImpl->BuildInput(Tra, InMeta, InBuffer);
    if (FImpl->IsSelect()) {
      FImpl->Cursor.reset(
          FImpl->Statement->openCursor(&Status, Tra, InMeta.Meta, InBuffer.data(), FImpl->OutMeta, 0));
      FImpl->CursorTra = Tra;
      FImpl->Open = true;
      // The first row is fetched at once, so Eof is already known after Open.
      FImpl->Eof = !FImpl->Fetch();
    } else {
      // EXECUTE PROCEDURE and ... RETURNING give their one row at once.
      FImpl->Statement->execute(&Status, Tra, InMeta.Meta, InBuffer.data(), FImpl->OutMeta,
                                FImpl->OutBuffer.data());
      FImpl->DecodeRow(Tra);
      FImpl->Open = true;
      // No cursor is kept for this single row; the next call to Next sets Eof.
      FImpl->Eof = false;
    }
  });
}

bool TFbQuery::Active() const { return FImpl->Open; }

bool TFbQuery::Eof() const { return FImpl->Eof; }

void TFbQuery::Next() {
  if (FImpl->Eof) throw EFbError("Next past the end of the result set");
  // After a single-row Open there is no cursor, and Next only ends the rows.
  if (!FImpl->Cursor) {
    FImpl->Eof = true;
    return;
  }
  fb::Call(FImpl->Connection, [&] { FImpl->Eof = !FImpl->Fetch(); });
}

void TFbQuery::Close() {
  fb::TCallScope Scope(FImpl->Connection);
  FImpl->CloseCursor();
}

int64_t TFbQuery::ExecSQL() {
  Close();
  FImpl->Prepare();
  Firebird::ITransaction* Tra = FImpl->Tra();
  return fb::Call(FImpl->Connection, [&]() -> int64_t {
    TStatus Status;
    TMetaRef InMeta;
    std::vector<unsigned char> InBuffer;
    FImpl->BuildInput(Tra, InMeta, InBuffer);
    if (FImpl->IsSelect()) {
      // A SELECT run here is opened and closed without fetching, and reports -1.
      fb::THandle<Firebird::IResultSet> Cursor(
          FImpl->Statement->openCursor(&Status, Tra, InMeta.Meta, InBuffer.data(), FImpl->OutMeta, 0));
      Cursor.Close(fb::kClose);
      return -1;
    }
    // Output is requested only when the statement has columns; the single row is then decoded into
    // the fields.
    bool HasOutput = !FFields.empty();
    FImpl->Statement->execute(&Status, Tra, InMeta.Meta, InBuffer.data(),
                              HasOutput ? FImpl->OutMeta : nullptr,
                              HasOutput ? FImpl->OutBuffer.data() : nullptr);
    if (HasOutput) FImpl->DecodeRow(Tra);
    unsigned Type = FImpl->StatementType;
    bool Dml = Type == isc_info_sql_stmt_insert || Type == isc_info_sql_stmt_update ||
               Type == isc_info_sql_stmt_delete;
    if (!Dml && Type == isc_info_sql_stmt_exec_procedure) {
      // INSERT/UPDATE/DELETE ... RETURNING report themselves as procedure calls. Comments may stand before
      // the verb.
      std::string Verb = SqlVerb(FSQL);
      Dml = Verb == "INSERT" || Verb == "UPDATE" || Verb == "DELETE" || Verb == "MERGE";
    }
    // Only inserts, updates, deletes and merges report a count.
    if (!Dml) return -1;
    return static_cast<int64_t>(FImpl->Statement->getAffectedRecords(&Status));
  });
}

int32_t TFbQuery::FieldCount() const { return static_cast<int32_t>(FFields.size()); }

const TFbField& TFbQuery::Field(int32_t AIndex) const {
  if (AIndex < 0 || AIndex >= FieldCount())
    throw EFbError(Format("Field index %d out of range (%d fields)", AIndex, FieldCount()));
  return FFields[AIndex];
}

const TFbField* TFbQuery::FindField(const std::string& AName) const {
  // Linear scan; when two columns share a name, the first one wins.
  for (const TFbField& F : FFields)
    if (SameText(F.Name(), AName)) return &F;
  return nullptr;
}

const TFbField& TFbQuery::FieldByName(const std::string& AName) const {
  const TFbField* F = FindField(AName);
  if (!F) throw EFbError(Format("Field \"%s\" not found", AName));
  return *F;
}

}  // namespace kovira
