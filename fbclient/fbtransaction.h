// A transaction on one connection. Statements of several queries may run in one transaction; one transaction
// object may be started and ended any number of times.
//
// Defaults: read committed with record versions (a statement sees what other transactions committed before it
// started, and does not wait for uncommitted versions to read), read-write, waiting for locks without a time
// limit. Snapshot gives one consistent view for the whole transaction (reports, checks that read several
// tables).
//
// Threads and lifetime: as its connection (fbconnection.h). The connection must not be destroyed while the
// transaction is being used; destroying an active transaction rolls it back, ignoring errors. Queries made on
// a transaction may outlive it: they then fail with EFbError on every call that needs it, and may still be
// destroyed.
#pragma once

#include <cstdint>
#include <memory>

namespace kovira {

class TFbConnection;

enum TFbIsolation : int32_t {
  fiReadCommitted = 0,           // read committed, record_version
  fiSnapshot = 1,                // concurrency
  fiSnapshotTableStability = 2,  // consistency: also locks the tables it reads for writes by others
  // Read committed without record versions: a statement that meets a row written by a transaction that is
  // still active does not pass over it (nor read its last committed version) but waits for that transaction
  // to end, as a lock wait (SetLockTimeout). With a lock time-out of 0 it fails at once with a conflict
  // (EFbError::IsConflict); the rows fetched before that row have been handed over by then. For readers that
  // must not skip a row that may still be committed.
  fiReadCommittedNoRecVersion = 3,
};

class TFbTransaction {
 public:
  explicit TFbTransaction(TFbConnection& AConnection, TFbIsolation AIsolation = fiReadCommitted);
  ~TFbTransaction();
  TFbTransaction(const TFbTransaction&) = delete;
  TFbTransaction& operator=(const TFbTransaction&) = delete;

  // These three take effect at the next Start.
  void SetIsolation(TFbIsolation AIsolation) { FIsolation = AIsolation; }
  TFbIsolation Isolation() const { return FIsolation; }
  void SetReadOnly(bool AReadOnly) { FReadOnly = AReadOnly; }
  bool ReadOnly() const { return FReadOnly; }
  // Seconds to wait for a record locked by another transaction before failing with a lock conflict:
  // -1 waits without limit (the default), 0 fails at once.
  void SetLockTimeout(int32_t ASeconds) { FLockTimeout = ASeconds; }
  int32_t LockTimeout() const { return FLockTimeout; }

  // Start raises EFbError when already active or when the connection is not connected.
  void Start();
  // Commit and Rollback close the result sets still open in the transaction first. Both raise EFbError when
  // not active. When the server reports an error, a commit leaves the transaction active (roll it back). When
  // the connection is gone, both raise (EFbError::IsConnectionLost) and leave the transaction inactive.
  void Commit();
  void Rollback();
  // Commits and keeps the transaction active with the same context (a new snapshot is not taken).
  void CommitRetaining();
  bool Active() const;

  TFbConnection* Connection() const;  // null after the connection was destroyed

  struct TImpl;  // defined inside the layer; opaque to callers
  TImpl& Impl() const { return *FImpl; }

 private:
  TFbIsolation FIsolation;
  bool FReadOnly = false;
  int32_t FLockTimeout = -1;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace kovira
