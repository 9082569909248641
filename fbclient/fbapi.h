// Internal to fbclient/: the one place that includes the Firebird client headers. Holds the client library's
// entry points, the conversion of its errors into EFbError, text conversion between UTF-8 and the database's
// character sets, and the private parts (TImpl) of the public classes, which reach each other through these.
#pragma once

#include <firebird/Interface.h>

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "fbclient/fbconnection.h"
#include "fbclient/fberror.h"
#include "fbclient/fbtransaction.h"
#include "framework/base/mutex.h"

namespace kovira {
namespace fb {

Firebird::IMaster* Master();
Firebird::IUtil* Util();
// The dispatcher provider, made once per process and never released: the client library owns its lifetime
// and tearing it down while another thread attaches is not safe.
Firebird::IProvider* Provider();

// A status that throws Firebird::FbException on error and disposes itself.
class TStatus : public Firebird::ThrowStatusWrapper {
 public:
  TStatus() : Firebird::ThrowStatusWrapper(Master()->getStatus()) {}
  ~TStatus() { dispose(); }
  TStatus(const TStatus&) = delete;
  TStatus& operator=(const TStatus&) = delete;
};

// One interface of the client library (an attachment, transaction, statement, result set, blob or event
// registration) held by its owner. It is ended through the API (detach, commit, rollback, free, close,
// cancel: each releases the interface when it succeeds); where that fails, or where the handle goes without
// being ended (an error on the way), only the local interface is released, and the server frees what it held
// with the transaction or the connection.
template <class I>
class THandle {
 public:
  THandle() = default;
  explicit THandle(I* AInterface) noexcept : FInterface(AInterface) {}
  ~THandle() { Release(); }
  THandle(THandle&& AOther) noexcept : FInterface(std::exchange(AOther.FInterface, nullptr)) {}
  THandle& operator=(THandle&& AOther) noexcept {
    if (this != &AOther) {
      Release();
      FInterface = std::exchange(AOther.FInterface, nullptr);
    }
    return *this;
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;

  I* get() const noexcept { return FInterface; }
  I* operator->() const noexcept { return FInterface; }
  explicit operator bool() const noexcept { return FInterface != nullptr; }
  // Holds AInterface instead; what was held is released.
  void reset(I* AInterface = nullptr) noexcept {
    Release();
    FInterface = AInterface;
  }

  // Ends the interface through AEnd (one of kDetach ... kCancel below). Throws what AEnd throws, and then
  // still holds the interface: to be ended again, or released.
  template <class End>
  void Close(End AEnd) {
    if (!FInterface) return;
    TStatus Status;
    AEnd(FInterface, &Status);
    FInterface = nullptr;
  }
  // Close, otherwise release: for an owner that lets go whatever the server says.
  template <class End>
  void CloseOrRelease(End AEnd) noexcept {
    try {
      Close(AEnd);
    } catch (const Firebird::FbException&) {
      Release();
    }
  }
  // Lets go of the local interface only.
  void Release() noexcept {
    if (FInterface) FInterface->release();
    FInterface = nullptr;
  }

 private:
  I* FInterface = nullptr;
};

// How each kind of handle is ended.
inline constexpr auto kDetach = [](auto* AHandle, TStatus* AStatus) { AHandle->detach(AStatus); };
inline constexpr auto kCommit = [](auto* AHandle, TStatus* AStatus) { AHandle->commit(AStatus); };
inline constexpr auto kRollback = [](auto* AHandle, TStatus* AStatus) { AHandle->rollback(AStatus); };
inline constexpr auto kFree = [](auto* AHandle, TStatus* AStatus) { AHandle->free(AStatus); };
inline constexpr auto kClose = [](auto* AHandle, TStatus* AStatus) { AHandle->close(AStatus); };
inline constexpr auto kCancel = [](auto* AHandle, TStatus* AStatus) { AHandle->cancel(AStatus); };

// Builds the EFbError for a failed Firebird call; AIconvCharSet names the connection character set for iconv
// (empty: the message's bytes are taken as they are).
EFbError MakeError(const Firebird::FbException& AError, const std::string& AIconvCharSet = {});
// True when the status holds the GDS code ACode anywhere, not only as its primary error.
bool HasCode(Firebird::IStatus* AStatus, ISC_STATUS ACode);

// Runs AFunc, turning a Firebird exception into EFbError.
template <class F>
auto Guard(const std::string& AIconvCharSet, F&& AFunc) -> decltype(AFunc()) {
  try {
    return AFunc();
  } catch (const Firebird::FbException& E) {
    throw MakeError(E, AIconvCharSet);
  }
}

// Character sets. Ids are Firebird's (RDB$CHARACTER_SETS); an iconv name is empty when the bytes pass
// unchanged (NONE, OCTETS, ASCII, UTF8, UNICODE_FSS, and sets that iconv does not know).
constexpr unsigned CS_NONE = 0;
constexpr unsigned CS_OCTETS = 1;
constexpr unsigned CS_UTF8 = 4;
std::string IconvNameById(unsigned ACharSetId);
// The most bytes one character of the set takes (1 for NONE, OCTETS and the single-byte sets).
unsigned MaxBytesPerChar(unsigned ACharSetId);
std::string IconvNameByName(const std::string& AFirebirdName);
// Converts AText between UTF-8 and the iconv character set; an empty set returns AText. Text that cannot be
// converted raises EFbError naming AWhat.
std::string ToUtf8(const std::string& AText, const std::string& AIconvFrom, const char* AWhat);
std::string FromUtf8(const std::string& AText, const std::string& AIconvTo, const char* AWhat);
// As ToUtf8, but gives the bytes unchanged when they cannot be converted (error messages).
std::string ToUtf8Lenient(const std::string& AText, const std::string& AIconvFrom);

// Something that holds handles belonging to a connection or a transaction and must let go of them first when
// that ends.
class TFbChild {
 public:
  virtual ~TFbChild() = default;
  // The owner ends (ADestroyed: and is going away): release every handle, ignoring errors.
  virtual void OwnerClosing(bool ADestroyed) = 0;
};

}  // namespace fb

struct TFbConnection::TImpl {
  // Why calls fail until the next Disconnect (see Abort in fbconnection.h).
  enum TAbortState : int { asNone, asAborted, asTimedOut };

  Firebird::IAttachment* Attachment = nullptr;  // null while disconnected; set through SetAttachment
  std::string IconvCharSet;  // the connection character set for iconv; see fb::IconvNameBy...
  // Everything made on the connection, in order of creation. Events, then queries, then transactions are
  // released at disconnect (fbconnection.cpp).
  std::vector<fb::TFbChild*> Events, Queries, Transactions;

  // The owner's thread only: the call time-out, and how deep the current call is nested (the outermost one
  // arms the watchdog).
  int CallTimeoutMs = 0;
  int CallDepth = 0;

  // Shared with the threads that abort (a caller of Abort, the watchdog):
  std::atomic<int> AbortState{asNone};
  TMutex AbortLock;  // taken before the watchdog's own lock (Abort hastens the watchdog under it)
  TCondVar CancelDone;
  // Attachment, published for Abort with a reference of its own (SetAttachment), so that it stays alive until
  // it is withdrawn even when the owner's thread detaches it meanwhile.
  Firebird::IAttachment* AbortTarget GUARDED_BY(AbortLock) = nullptr;
  // The owner's thread is detaching (or dropping the database): the client library frees the attachment's
  // innards then, and a cancel that meets that corrupts its memory (or waits for good on a lock in it).
  bool Detaching GUARDED_BY(AbortLock) = false;
  int Cancelling GUARDED_BY(AbortLock) = 0;  // cancels running on other threads

  // REQUIRES: connected (EFbError "not connected" otherwise).
  Firebird::IAttachment* Att() const;
  // Sets Attachment and publishes it for Abort; withdraws (and releases) what was published before, and ends
  // a detach.
  void SetAttachment(Firebird::IAttachment* AAttachment);
  // Any thread: breaks off the call in progress (the client closes the connection's socket, so even a server
  // that does not answer lets go at once) and makes every later call fail with AState's error. A detach in
  // progress is given kDetachGraceMs to end by itself first (its call scope's deadline is brought forward):
  // only one that still waits for the server then is broken off, by the watchdog.
  void Abort(TAbortState AState);
  static constexpr int kDetachGraceMs = 1000;
  // The watchdog: the call in progress ran past its deadline; broken off whatever it is, a detach included.
  void TimeOut();
  // The owner's thread, in a call scope that is always watched, before it detaches or drops the database:
  // waits for cancels still running (they take no time) and keeps later ones off until SetAttachment or
  // EndDetach.
  void BeginDetach();
  void EndDetach();
  // Cancels what the published attachment is doing; during a detach only when AEvenWhileDetaching, and
  // otherwise brings the detach's deadline forward.
  void BreakOff(bool AEvenWhileDetaching);
  // The error that calls raise after an abort; ACodes are those of the call it broke off.
  EFbError AbortError(std::vector<int64_t> ACodes = {}) const;
  // Releases every child: open result sets, registered events, active transactions.
  void CloseChildren(bool ADestroyed);
  // Releases every child and the attachment; ADestroyed tells the children that the connection goes away.
  // Clears an abort.
  void Close(bool ADestroyed);
  static void Remove(std::vector<fb::TFbChild*>& AList, fb::TFbChild* AChild);
};

namespace fb {

// While it lives, the outermost call on AConnection (null: none) is watched: past the connection's call
// time-out the watchdog aborts it. For calls whose errors are ignored (releasing handles); Call below is the
// usual way. AAlwaysWatched watches it also without a call time-out, so that an Abort can bring its deadline
// forward (a detach, which an Abort must not break off at once).
class TCallScope {
 public:
  explicit TCallScope(TFbConnection::TImpl* AConnection, bool AAlwaysWatched = false);
  ~TCallScope();
  TCallScope(const TCallScope&) = delete;
  TCallScope& operator=(const TCallScope&) = delete;

 private:
  TFbConnection::TImpl* FConnection;
  bool FArmed = false;
};

// Brings the deadline of AConnection's watched call forward to ADelay from now, when it is later; nothing
// when no call of it is watched.
void HastenDeadline(TFbConnection::TImpl* AConnection, std::chrono::milliseconds ADelay);

// Runs AFunc as one call on AConnection (null: a connection that no longer exists): refused when the
// connection was aborted, watched for the call time-out, and a Firebird exception becomes EFbError, which
// says so when the call was broken off by an abort.
template <class F>
auto Call(TFbConnection::TImpl* AConnection, F&& AFunc) -> decltype(AFunc()) {
  if (AConnection && AConnection->AbortState.load() != TFbConnection::TImpl::asNone)
    throw AConnection->AbortError();
  TCallScope Scope(AConnection);
  try {
    return AFunc();
  } catch (const Firebird::FbException& E) {
    EFbError Error = MakeError(E, AConnection ? AConnection->IconvCharSet : std::string());
    if (AConnection && AConnection->AbortState.load() != TFbConnection::TImpl::asNone)
      throw AConnection->AbortError(Error.GdsCodes());
    throw Error;
  }
}

}  // namespace fb

}  // namespace kovira

namespace kovira {

struct TFbTransaction::TImpl : fb::TFbChild {
  TFbConnection::TImpl* Connection = nullptr;       // null after the connection was destroyed
  TFbConnection* Owner = nullptr;                   // the public object of Connection
  fb::THandle<Firebird::ITransaction> Transaction;  // empty while not active
  // Queries that run in this transaction: their result sets are closed before it ends. Each registers at
  // construction and leaves at destruction.
  std::vector<fb::TFbChild*> Queries;

  void OwnerClosing(bool ADestroyed) override;
  // REQUIRES: active (EFbError otherwise).
  Firebird::ITransaction* Tra() const;
  // Closes the open result sets of the queries on this transaction, ignoring errors.
  void CloseCursors();
  // Forgets the transaction handle after the connection broke.
  void Drop();
};

}  // namespace kovira
