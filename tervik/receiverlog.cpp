// The executor's reading of rpl_log: the rows above its last id that may be replayed now.
#include "fbclient/fbconnection.h"
#include "fbclient/fberror.h"
#include "fbclient/fbquery.h"
#include "fbclient/fbtransaction.h"
#include "tervik/receiverexecutor.h"
#include "tervik/replconnection.h"
#include "tervik/threadsync.h"

namespace kovira::tervik {

namespace {
// While the log holds rows back (behind an open transaction on the sender), how often an executor looks
// again without an event: a commit posts one, a rollback does not.
constexpr int kHeldRecheckMs = 1000;

// What a queued row takes in memory, as the batch's byte bound counts it.
std::size_t HeldBytes(const TSQLItem& AItem) { return sizeof(TSQLItem) + AItem.SQL.size(); }
}  // namespace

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
      // A batch an earlier executor replayed without recording it is recorded before anything is replayed.
      const std::optional<int32_t> unrecorded =
          FOwner.UnrecordedLastID(FReceiverID, FReceiverDB->DatabaseName());
      if (unrecorded && *unrecorded > FLastID) {
        query.SetSQL("UPDATE rpl_databases SET last_id = :LAST_EXECUTED_ID WHERE id = :DATABASE_ID");
        query.SetInt64("LAST_EXECUTED_ID", *unrecorded);
        query.SetInt64("DATABASE_ID", FReceiverID);
        query.ExecSQL();
      }
      FSenderTr->Commit();
      if (unrecorded) {
        if (*unrecorded > FLastID) {
          Log(llInfo, "Executor for receiver %d recorded last_id %d, replayed before but not recorded.",
              FReceiverID, *unrecorded);
          FLastID = *unrecorded;
          FTrimPending = true;  // the rows it frees go at the next idle step, with no batch to follow
        }
        FOwner.AddSqlExecuted(FReceiverID, 0, FLastID);
      }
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
  // A batch is read at a time. A gap just above it is no concern of this batch: the next read starts right
  // after its last row, and finds the gap at its start.
  std::vector<TSQLItem> rows;
  bool blocked = false;
  bool full = false;
  ReadLog(rows, blocked, full);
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
    ReadLog(rows, blocked, full);
    now = TClock::now();
    keep = ReplayableRows(rows, now);
  }

  FHeldBack = blocked || keep < rows.size();
  FMore = full && keep == rows.size();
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
  for (TSQLItem& item : rows) {
    FQueueBytes += HeldBytes(item);
    FQueue.push_back(std::move(item));
  }
}

void TReceiverExecutorThread::ReadLog(std::vector<TSQLItem>& ARows, bool& ABlocked, bool& AFull) {
  // The read fails at the first row that a transaction still open on the sender has written, after
  // handing over the rows before it.
  ARows.clear();
  ABlocked = false;
  AFull = false;
  TFbQuery query(*FSenderDB, *FReadTr);
  try {
    FReadTr->Start();
    // ">= last + 1" rather than "> last": the index scan of ">" visits the row at the bound itself, which
    // another executor's clean-up may be deleting, and a read without record versions stops at it. ROWS
    // keeps the server from reading (and the client from fetching) past the batch.
    query.SetSQL("SELECT id, rpl_sql FROM rpl_log WHERE id >= :FIRST_ID ORDER BY id ROWS :BATCH_ROWS");
    query.SetInt64("FIRST_ID", static_cast<int64_t>(FLastID) + 1);
    query.SetInt64("BATCH_ROWS", static_cast<int64_t>(FBatchRows));
    try {
      // Bytes are counted as held here: the statement's text (whether rpl_sql is a VARCHAR or a text BLOB)
      // and its queue entry. At least one row is read, however large.
      std::size_t bytes = 0;
      for (query.Open(); !query.Eof(); query.Next()) {
        ARows.emplace_back(query.FieldByName("id").AsInteger(), query.FieldByName("rpl_sql").AsString());
        bytes += HeldBytes(ARows.back());
        if (ARows.size() >= FBatchRows || bytes >= FBatchBytes) {
          AFull = true;
          break;
        }
      }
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

}  // namespace kovira::tervik
