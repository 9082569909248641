/*
 * Implements a transaction object that links itself into its connection's list of transactions
 * when constructed, and keeps its own list of the queries made on it. Start builds a transaction
 * parameter buffer from the isolation, the read-only flag and the lock time-out, then starts the
 * server transaction. Commit and Rollback first close every query's cursor, then end the
 * transaction. Teardown works in two directions. OwnerClosing rolls back an active transaction
 * and, when the owner is destroyed, clears the connection pointers. The destructor rolls back,
 * unlinks itself from the connection and tells its queries to forget it.
 */
#include "fbclient/fbtransaction.h"

#include <ibase.h>

#include "fbclient/fbapi.h"
#include "fbclient/fbconnection.h"

namespace kovira {

using fb::TStatus;

// Every operation that needs a live server transaction calls this first, so an inactive one raises
// EFbError before any call scope is entered or any cursor is closed.
Firebird::ITransaction* TFbTransaction::TImpl::Tra() const {
  if (!Transaction) throw EFbError("The transaction is not active");
  return Transaction.get();
}

void TFbTransaction::TImpl::CloseCursors() {
  // The loop runs over a copy so that it stays valid even if a query unlinks itself from Queries
  // during OwnerClosing.
  std::vector<fb::TFbChild*> Copy = Queries;
  for (fb::TFbChild* Query : Copy) Query->OwnerClosing(false);
}

// Lets go of the handle without a commit or rollback. Commit and Rollback use it once the
// connection is lost, after which Active reports false.
void TFbTransaction::TImpl::Drop() { Transaction.Release(); }

void TFbTransaction::TImpl::OwnerClosing(bool ADestroyed) {
  if (Transaction) {
    CloseCursors();
    Transaction.CloseOrRelease(fb::kRollback);
  }
  // ADestroyed means the connection object is going away. Clearing both pointers makes
  // Connection() return null and makes the destructor skip its connection work.
  if (ADestroyed) {
    Connection = nullptr;
    Owner = nullptr;
  }
}

TFbTransaction::TFbTransaction(TFbConnection& AConnection, TFbIsolation AIsolation)
    : FIsolation(AIsolation), FImpl(std::make_unique<TImpl>()) {
  FImpl->Connection = &AConnection.Impl();
  FImpl->Owner = &AConnection;
  // Registering here lets the connection reach this transaction when it closes; the destructor
  // removes it again.
  FImpl->Connection->Transactions.push_back(FImpl.get());
}

TFbTransaction::~TFbTransaction() {
  if (FImpl->Connection) {
    // The scope covers the rollback, so the connection's call bookkeeping applies to it, including
    // its call time-out when one is set.
    fb::TCallScope Scope(FImpl->Connection);
    FImpl->OwnerClosing(false);
    TFbConnection::TImpl::Remove(FImpl->Connection->Transactions, FImpl.get());
  }
  // Queries made on this transaction may outlive it (also after the connection went): they forget it here,
  // or they would reach it through a dangling pointer.
  std::vector<fb::TFbChild*> Copy = FImpl->Queries;
  for (fb::TFbChild* Query : Copy) Query->OwnerClosing(true);
}

TFbConnection* TFbTransaction::Connection() const { return FImpl->Owner; }

bool TFbTransaction::Active() const { return static_cast<bool>(FImpl->Transaction); }

void TFbTransaction::Start() {
  if (!FImpl->Connection) throw EFbError("Not connected to a database");
  if (FImpl->Transaction) throw EFbError("The transaction is already active");
  Firebird::IAttachment* Att = FImpl->Connection->Att();
  // The builder is disposed on both paths. If anything inside throws, the catch disposes it and
  // rethrows; Transaction then stays empty, so Start can be tried again.
  FImpl->Transaction.reset(fb::Call(FImpl->Connection, [&] {
    TStatus Status;
    Firebird::IXpbBuilder* Tpb = fb::Util()->getXpbBuilder(&Status, Firebird::IXpbBuilder::TPB, nullptr, 0);
    try {
      switch (FIsolation) {
        case fiReadCommitted:
          Tpb->insertTag(&Status, isc_tpb_read_committed);
          Tpb->insertTag(&Status, isc_tpb_rec_version);
          break;
        case fiSnapshot:
          Tpb->insertTag(&Status, isc_tpb_concurrency);
          break;
        case fiSnapshotTableStability:
          Tpb->insertTag(&Status, isc_tpb_consistency);
          break;
        case fiReadCommittedNoRecVersion:
          Tpb->insertTag(&Status, isc_tpb_read_committed);
          Tpb->insertTag(&Status, isc_tpb_no_rec_version);
          break;
      }
      Tpb->insertTag(&Status, FReadOnly ? isc_tpb_read : isc_tpb_write);
      // Examples: a time-out of 0 gives nowait; -1 gives wait with no lock_timeout tag, so there
      // is no limit; 10 gives wait plus a lock_timeout of 10.
      if (FLockTimeout == 0) {
        Tpb->insertTag(&Status, isc_tpb_nowait);
      } else {
        Tpb->insertTag(&Status, isc_tpb_wait);
        if (FLockTimeout > 0) Tpb->insertInt(&Status, isc_tpb_lock_timeout, FLockTimeout);
      }
      Firebird::ITransaction* Result =
          Att->startTransaction(&Status, Tpb->getBufferLength(&Status), Tpb->getBuffer(&Status));
      Tpb->dispose();
      return Result;
    } catch (...) {
      Tpb->dispose();
      throw;
    }
  }));
}

void TFbTransaction::Commit() {
  FImpl->Tra();
  fb::TCallScope Scope(FImpl->Connection);
  FImpl->CloseCursors();
  try {
    fb::Call(FImpl->Connection, [&] { FImpl->Transaction.Close(fb::kCommit); });
  } catch (const EFbError& E) {
    // On a server error the handle is kept so the caller can still roll back; only a lost
    // connection drops it.
    if (E.IsConnectionLost()) FImpl->Drop();
    throw;
  }
}

void TFbTransaction::CommitRetaining() {
  Firebird::ITransaction* Tra = FImpl->Tra();
  fb::TCallScope Scope(FImpl->Connection);
  // Cursors are closed before commitRetaining as well. The same handle then stays in Transaction.
  FImpl->CloseCursors();
  fb::Call(FImpl->Connection, [&] {
    TStatus Status;
    Tra->commitRetaining(&Status);
  });
}

void TFbTransaction::Rollback() {
  FImpl->Tra();
  fb::TCallScope Scope(FImpl->Connection);
  FImpl->CloseCursors();
  try {
    fb::Call(FImpl->Connection, [&] { FImpl->Transaction.Close(fb::kRollback); });
  } catch (const EFbError& E) {
    // With the connection gone the transaction is gone on the server too; keep no handle that only fails.
    if (E.IsConnectionLost()) FImpl->Drop();
    throw;
  }
}

}  // namespace kovira
