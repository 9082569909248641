#include "fbclient/fbconnection.h"

#include <ibase.h>

#include <algorithm>

#include "fbclient/fbapi.h"
#include "framework/base/strutils.h"

namespace kovira {

using fb::Guard;
using fb::TStatus;

namespace {

enum TParamKind { pkString, pkInt };

struct TDpbParam {
  const char* Name;
  unsigned char Tag;
  TParamKind Kind;
  bool CreateOnly;
};

// The connection parameters callers may set, by their Firebird names.
const TDpbParam DpbParams[] = {
    {"user_name", isc_dpb_user_name, pkString, false},
    {"password", isc_dpb_password, pkString, false},
    {"lc_ctype", isc_dpb_lc_ctype, pkString, false},
    {"sql_role_name", isc_dpb_sql_role_name, pkString, false},
    {"connect_timeout", isc_dpb_connect_timeout, pkInt, false},
    {"sql_dialect", isc_dpb_sql_dialect, pkInt, false},
    {"page_size", isc_dpb_page_size, pkInt, true},
};

}  // namespace

Firebird::IAttachment* TFbConnection::TImpl::Att() const {
  if (!Attachment) throw EFbError("Not connected to a database");
  return Attachment;
}

void TFbConnection::TImpl::SetAttachment(Firebird::IAttachment* AAttachment) {
  Attachment = AAttachment;
  Firebird::IAttachment* Withdrawn;
  {
    TMutexLock Lock(AbortLock);
    Withdrawn = AbortTarget;
    AbortTarget = AAttachment;
    // The published attachment carries a reference of its own. Detaching (or dropping the database) releases
    // the owner's reference before the attachment is withdrawn here, and an Abort that comes in between must
    // still find a live object: touching a freed one corrupts the client library's memory, which then hangs
    // or crashes the process.
    if (AAttachment) AAttachment->addRef();
    Detaching = false;
  }
  // An Abort that took the attachment before it was withdrawn holds its own reference until it is done.
  if (Withdrawn) Withdrawn->release();
}

void TFbConnection::TImpl::BeginDetach() {
  TMutexLock Lock(AbortLock);
  // Later aborts keep off first, so that stoppers that keep aborting cannot hold the detach off for ever.
  Detaching = true;
  CancelDone.Wait(AbortLock, [&] {
    AbortLock.AssertHeld();
    return Cancelling == 0;
  });
}

void TFbConnection::TImpl::EndDetach() {
  TMutexLock Lock(AbortLock);
  Detaching = false;
}

namespace {
// Breaks off what AAttachment is doing. fb_cancel_abort closes the connection's socket on the client's side:
// the call in progress returns even when the server is frozen (fb_cancel_raise asks the server, which then
// never answers).
void CancelAttachment(Firebird::IAttachment* AAttachment) {
  try {
    fb::TStatus Status;
    AAttachment->cancelOperation(&Status, fb_cancel_abort);
  } catch (const Firebird::FbException&) {
    // Already detached, or the connection is gone: nothing left to break off.
  }
}
}  // namespace

void TFbConnection::TImpl::Abort(TAbortState AState) {
  int Expected = asNone;
  AbortState.compare_exchange_strong(Expected, AState);  // the first reason is the one reported
  BreakOff(false);
}

void TFbConnection::TImpl::TimeOut() {
  int Expected = asNone;
  AbortState.compare_exchange_strong(Expected, asTimedOut);
  // Also a detach: after the call time-out (or an Abort's grace) it waits for a server that does not answer,
  // and nothing else would end it.
  BreakOff(true);
}

void TFbConnection::TImpl::BreakOff(bool AEvenWhileDetaching) {
  Firebird::IAttachment* Target;
  bool Counted;
  {
    TMutexLock Lock(AbortLock);
    Target = AbortTarget;
    if (!Target) return;
    if (Detaching && !AEvenWhileDetaching) {
      // The client library's detach does not bear a cancel beside it: a detach that ends by itself (the
      // server answers) is let be, and one that still waits after the grace is broken off by the watchdog.
      // Under the lock, so that the deadline brought forward is still the detach's own.
      fb::HastenDeadline(this, std::chrono::milliseconds(kDetachGraceMs));
      return;
    }
    // Our own reference; and a detach that the owner's thread goes on to begin waits for this cancel.
    Target->addRef();
    Counted = !Detaching;
    if (Counted) ++Cancelling;
  }
  CancelAttachment(Target);
  Target->release();
  if (!Counted) return;
  TMutexLock Lock(AbortLock);
  --Cancelling;
  // Under the lock: once the owner's thread sees no cancel running, it may go on to destroy the connection.
  CancelDone.NotifyAll();
}

namespace {
std::string DurationText(int AMilliseconds) {
  return AMilliseconds % 1000 == 0 ? Format("%d s", AMilliseconds / 1000) : Format("%d ms", AMilliseconds);
}
}  // namespace

EFbError TFbConnection::TImpl::AbortError(std::vector<int64_t> ACodes) const {
  if (AbortState.load() == asTimedOut)
    return EFbError::ConnectionLost(
        Format("The database did not answer within %s; the connection was broken off",
               DurationText(CallTimeoutMs)),
        std::move(ACodes));
  return EFbError::ConnectionLost("The database operation was aborted", std::move(ACodes));
}

void TFbConnection::TImpl::Remove(std::vector<fb::TFbChild*>& AList, fb::TFbChild* AChild) {
  AList.erase(std::remove(AList.begin(), AList.end(), AChild), AList.end());
}

void TFbConnection::TImpl::CloseChildren(bool ADestroyed) {
  // Events first (their delivery thread uses the attachment), then statements and result sets, then the
  // transactions they run in. Copies: a child may unregister itself while being told.
  for (auto* List : {&Events, &Queries, &Transactions}) {
    std::vector<fb::TFbChild*> Copy = *List;
    for (fb::TFbChild* Child : Copy) Child->OwnerClosing(ADestroyed);
  }
}

void TFbConnection::TImpl::Close(bool ADestroyed) {
  {
    // Releasing talks to the server too: a frozen one must not hold a disconnect either. Always watched: an
    // Abort during the detach is carried out by the watchdog.
    fb::TCallScope Scope(this, true);
    CloseChildren(ADestroyed);
    if (Attachment) {
      BeginDetach();
      // A connection that is gone cannot detach; the local handle is all that is left to free.
      fb::THandle<Firebird::IAttachment>(Attachment).CloseOrRelease(fb::kDetach);
      SetAttachment(nullptr);
    }
  }
  AbortState = asNone;
}

TFbConnection::TFbConnection() : FImpl(std::make_unique<TImpl>()) {}

TFbConnection::~TFbConnection() { FImpl->Close(true); }

void TFbConnection::SetDatabaseName(const std::string& AName) { FDatabaseName = AName; }

void TFbConnection::SetParam(const std::string& AName, const std::string& AValue) {
  std::string Name = LowerCase(Trim(AName));
  if (AValue.empty())
    FParams.erase(Name);
  else
    FParams[Name] = AValue;
}

std::string TFbConnection::Param(const std::string& AName) const {
  auto It = FParams.find(LowerCase(Trim(AName)));
  return It == FParams.end() ? std::string() : It->second;
}

void TFbConnection::ClearParams() { FParams.clear(); }

std::string TFbConnection::CharSetName() const {
  std::string Name = Trim(Param("lc_ctype"));
  for (char& C : Name) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  return Name.empty() ? "NONE" : Name;
}

namespace {

// Builds the parameter block of an attach (ACreate false) or a create. ACallTimeoutMs stands in for a
// missing connect_timeout.
std::vector<unsigned char> BuildDpb(const std::map<std::string, std::string>& AParams, bool ACreate,
                                    int ACallTimeoutMs) {
  return Guard({}, [&] {
    TStatus Status;
    Firebird::IXpbBuilder* Dpb = fb::Util()->getXpbBuilder(&Status, Firebird::IXpbBuilder::DPB, nullptr, 0);
    std::vector<unsigned char> Result;
    try {
      for (const auto& [Name, Value] : AParams) {
        const TDpbParam* Def = nullptr;
        for (const TDpbParam& D : DpbParams)
          if (Name == D.Name) Def = &D;
        if (!Def) throw EFbError(Format("Unknown connection parameter \"%s\"", Name));
        if (Def->CreateOnly && !ACreate) continue;
        if (Def->Kind == pkInt) {
          std::optional<int> Number = ParseInt32(Value);
          if (!Number) throw EFbError(Format("Connection parameter \"%s\" must be a whole number", Name));
          Dpb->insertInt(&Status, Def->Tag, *Number);
        } else {
          Dpb->insertString(&Status, Def->Tag, Value.c_str());
        }
        // A new database takes the connection character set as its default one.
        if (ACreate && Def->Tag == isc_dpb_lc_ctype)
          Dpb->insertString(&Status, isc_dpb_set_db_charset, Value.c_str());
      }
      if (ACreate && AParams.find("sql_dialect") == AParams.end())
        Dpb->insertInt(&Status, isc_dpb_sql_dialect, 3);
      if (ACallTimeoutMs > 0 && AParams.find("connect_timeout") == AParams.end())
        Dpb->insertInt(&Status, isc_dpb_connect_timeout, (ACallTimeoutMs + 999) / 1000);
      const unsigned char* Buffer = Dpb->getBuffer(&Status);
      Result.assign(Buffer, Buffer + Dpb->getBufferLength(&Status));
    } catch (...) {
      Dpb->dispose();
      throw;
    }
    Dpb->dispose();
    return Result;
  });
}

}  // namespace

namespace {
// Lets go of an attachment that was made after an abort: breaks it off so that a frozen server cannot hold
// the detach either.
void DropAborted(Firebird::IAttachment* AAttachment) {
  try {
    TStatus Status;
    AAttachment->cancelOperation(&Status, fb_cancel_abort);
  } catch (const Firebird::FbException&) {
  }
  fb::THandle<Firebird::IAttachment>(AAttachment).CloseOrRelease(fb::kDetach);
}
}  // namespace

void TFbConnection::Connect() {
  if (FImpl->Attachment) return;
  if (FImpl->AbortState.load() != TImpl::asNone) throw FImpl->AbortError();
  if (FDatabaseName.empty()) throw EFbError("No database name given");
  std::vector<unsigned char> Dpb = BuildDpb(FParams, false, FImpl->CallTimeoutMs);
  FImpl->IconvCharSet = fb::IconvNameByName(CharSetName());
  // Not watched by the call time-out: there is no attachment to break off yet; connect_timeout bounds it.
  Firebird::IAttachment* Attachment = Guard(FImpl->IconvCharSet, [&] {
    TStatus Status;
    return fb::Provider()->attachDatabase(&Status, FDatabaseName.c_str(), static_cast<unsigned>(Dpb.size()),
                                          Dpb.data());
  });
  FImpl->SetAttachment(Attachment);
  if (FImpl->AbortState.load() != TImpl::asNone) {
    // Aborted while attaching.
    FImpl->SetAttachment(nullptr);
    DropAborted(Attachment);
    throw FImpl->AbortError();
  }
}

void TFbConnection::CreateDatabase() {
  if (FImpl->Attachment) throw EFbError("CreateDatabase needs a disconnected connection");
  if (FImpl->AbortState.load() != TImpl::asNone) throw FImpl->AbortError();
  if (FDatabaseName.empty()) throw EFbError("No database name given");
  std::vector<unsigned char> Dpb = BuildDpb(FParams, true, FImpl->CallTimeoutMs);
  FImpl->IconvCharSet = fb::IconvNameByName(CharSetName());
  Firebird::IAttachment* Attachment = Guard(FImpl->IconvCharSet, [&] {
    TStatus Status;
    return fb::Provider()->createDatabase(&Status, FDatabaseName.c_str(), static_cast<unsigned>(Dpb.size()),
                                          Dpb.data());
  });
  FImpl->SetAttachment(Attachment);
  if (FImpl->AbortState.load() != TImpl::asNone) {
    FImpl->SetAttachment(nullptr);
    DropAborted(Attachment);
    throw FImpl->AbortError();
  }
}

void TFbConnection::DropDatabase() {
  Firebird::IAttachment* Attachment = FImpl->Att();
  // Everything made on the connection must let go first; the attachment itself stays for the drop.
  FImpl->Attachment = nullptr;
  {
    fb::TCallScope Scope(FImpl.get());
    FImpl->CloseChildren(false);
  }
  try {
    fb::TCallScope Scope(FImpl.get(), true);
    FImpl->BeginDetach();  // the drop lets go of the attachment as a detach does
    fb::Call(FImpl.get(), [&] {
      TStatus Status;
      Attachment->dropDatabase(&Status);  // releases the interface on success
    });
  } catch (...) {
    FImpl->EndDetach();
    FImpl->Attachment = Attachment;  // still attached: the caller may disconnect
    throw;
  }
  FImpl->SetAttachment(nullptr);
}

void TFbConnection::Disconnect() { FImpl->Close(false); }

bool TFbConnection::Connected() const { return FImpl->Attachment != nullptr; }

bool TFbConnection::Ping() {
  if (!FImpl->Attachment) return false;
  try {
    fb::Call(FImpl.get(), [&] {
      TStatus Status;
      FImpl->Attachment->ping(&Status);
    });
    return true;
  } catch (const EFbError& E) {
    if (!E.IsConnectionLost()) throw;
    FImpl->Close(false);
    return false;
  }
}

void TFbConnection::SetCallTimeout(int AMilliseconds) { FImpl->CallTimeoutMs = std::max(0, AMilliseconds); }

int TFbConnection::CallTimeout() const { return FImpl->CallTimeoutMs; }

void TFbConnection::Abort() { FImpl->Abort(TImpl::asAborted); }

bool TFbConnection::Aborted() const { return FImpl->AbortState.load() != TImpl::asNone; }

void TFbConnection::ExecuteImmediate(const std::string& ASQL) {
  Firebird::IAttachment* Att = FImpl->Att();
  std::string Sql = fb::FromUtf8(ASQL, FImpl->IconvCharSet, "the SQL text");
  fb::Call(FImpl.get(), [&] {
    TStatus Status;
    fb::THandle<Firebird::ITransaction> Tra(Att->startTransaction(&Status, 0, nullptr));
    try {
      Att->execute(&Status, Tra.get(), static_cast<unsigned>(Sql.size()), Sql.c_str(), SQL_DIALECT_V6,
                   nullptr, nullptr, nullptr, nullptr);
      Tra.Close(fb::kCommit);
    } catch (...) {
      Tra.CloseOrRelease(fb::kRollback);
      throw;
    }
  });
}

void TFbConnection::ExecuteImmediate(TFbTransaction& ATransaction, const std::string& ASQL) {
  if (ATransaction.Impl().Connection != FImpl.get())
    throw EFbError("The transaction belongs to another connection");
  Firebird::IAttachment* Att = FImpl->Att();
  Firebird::ITransaction* Tra = ATransaction.Impl().Tra();
  std::string Sql = fb::FromUtf8(ASQL, FImpl->IconvCharSet, "the SQL text");
  if (Trim(Sql).empty()) throw EFbError("The SQL text is empty");
  fb::Call(FImpl.get(), [&] {
    TStatus Status;
    try {
      Att->execute(&Status, Tra, static_cast<unsigned>(Sql.size()), Sql.c_str(), SQL_DIALECT_V6, nullptr,
                   nullptr, nullptr, nullptr);
      return;
    } catch (const Firebird::FbException& E) {
      // A statement with a result set is refused before it runs; run it as a query does, its rows unread.
      if (!fb::HasCode(E.getStatus(), isc_dsql_no_output_sqlda)) throw;
    }
    fb::THandle<Firebird::IStatement> Statement(
        Att->prepare(&Status, Tra, static_cast<unsigned>(Sql.size()), Sql.c_str(), SQL_DIALECT_V6, 0));
    fb::THandle<Firebird::IResultSet> Cursor(
        Statement->openCursor(&Status, Tra, nullptr, nullptr, nullptr, 0));
    Cursor.Close(fb::kClose);
    Statement.Close(fb::kFree);
  });
}

}  // namespace kovira
