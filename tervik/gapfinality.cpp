// When a gap in rpl_log's ids is final: the sending database's monitoring tables show the statements that
// may still store the missing row, or, where they hide them, a grace passes.
#include <algorithm>

#include "fbclient/fbconnection.h"
#include "fbclient/fberror.h"
#include "fbclient/fbquery.h"
#include "fbclient/fbtransaction.h"
#include "tervik/receiverexecutor.h"
#include "tervik/replconnection.h"

namespace kovira::tervik {

namespace {
// While a gap holds rows back, how often an executor looks at the statements at work on the sender: the
// look costs the server a snapshot of every attachment's state.
constexpr int kWatchIntervalMs = 1000;
}  // namespace

std::size_t TReceiverExecutorThread::ReplayableRows(const std::vector<TSQLItem>& ARows,
                                                    TClock::time_point ANow) {
  // Every gap in the read is noted, so that gaps seen together are watched (or timed) together.
  std::size_t keep = ARows.size();
  int64_t expected = static_cast<int64_t>(FLastID) + 1;
  for (std::size_t i = 0; i < ARows.size(); ++i) {
    if (ARows[i].ID != expected) {
      auto [it, firstSeen] = FGaps.try_emplace(expected);
      TGap& gap = it->second;
      if (firstSeen) gap.SeenAt = ANow;
      const bool settled = FWatchWriters ? gap.Watched && gap.Writers.empty()
                                         : ANow >= gap.SeenAt + std::chrono::milliseconds(FGapGraceMs);
      if (keep == ARows.size() && !settled) {
        keep = i;
        if (FWatchWriters && gap.Watched && !gap.Warned &&
            ANow - gap.SeenAt >= std::chrono::milliseconds(FGapWarnMs)) {
          // Held this long, the wait is worth a line: an attachment that hangs inside a statement (or keeps a
          // statement that waited for a lock shown as at work) holds the replay, and is named here.
          gap.Warned = true;
          std::set<int64_t> attachments;
          for (const TStatementRun& writer : gap.Writers) attachments.insert(writer.Attachment);
          std::string names;
          for (int64_t attachment : attachments)
            names += (names.empty() ? "" : ", ") + std::to_string(attachment);
          Log(llWarn,
              "Executor for receiver %d: rpl_log id %lld has been missing for %lld s; the rows above it wait "
              "until the statements that were at work on the sending database when it went missing end "
              "(attachments %s).",
              FReceiverID, static_cast<long long>(expected),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::seconds>(ANow - gap.SeenAt).count()),
              names);
        }
      }
    }
    expected = static_cast<int64_t>(ARows[i].ID) + 1;
  }
  return keep;
}

bool TReceiverExecutorThread::SeesEveryAttachment() {
  // Firebird shows a user only the attachments of that same user name, unless the user is SYSDBA, the
  // database's owner or holds the RDB$ADMIN role: taken from the user's identity, and proven by any
  // attachment of another user in sight (the server's own, such as its cache writer, where it has them).
  std::string user;
  bool sees = false;
  TFbQuery query(*FSenderDB, *FReadTr);
  try {
    FReadTr->Start();
    query.SetSQL(
        "SELECT CURRENT_USER, CASE WHEN CURRENT_USER = 'SYSDBA' OR CURRENT_ROLE = 'RDB$ADMIN' "
        "OR EXISTS (SELECT 1 FROM RDB$RELATIONS r WHERE r.RDB$RELATION_NAME = 'RDB$DATABASE' "
        "AND r.RDB$OWNER_NAME = CURRENT_USER) "
        "OR EXISTS (SELECT 1 FROM MON$ATTACHMENTS a WHERE a.MON$USER <> CURRENT_USER) THEN 1 ELSE 0 END "
        "FROM RDB$DATABASE");
    query.Open();
    user = query.Field(0).AsString();
    sees = query.Field(1).AsInteger() == 1;
    query.Close();
    FReadTr->Commit();
  } catch (const EFbError& e) {
    RollbackQuietly(FReadTr.get());
    if (e.IsConnectionLost()) throw;
    WarnGapsTimed(Format("cannot read the sending database's monitoring tables (%s)", e.what()));
    return false;
  }
  if (!sees) {
    WarnGapsTimed(
        Format("the sending database shows user %s no other attachments (only SYSDBA, the "
               "database's owner and the RDB$ADMIN role see them)",
               user));
  }
  return sees;
}

void TReceiverExecutorThread::WarnGapsTimed(const std::string& AWhy) {
  Log(llWarn,
      "Executor for receiver %d: %s, so a gap in rpl_log's ids is passed %d ms after it is seen, whether or "
      "not its writer is done.",
      FReceiverID, AWhy, FGapGraceMs);
}

bool TReceiverExecutorThread::WatchWriters() {
  std::set<TStatementRun> atWork;
  TFbQuery query(*FSenderDB, *FReadTr);
  try {
    // A transaction of its own, started after the read that saw the gaps: every transaction that started
    // before that read has a lower number.
    FReadTr->Start();
    query.SetSQL(
        "SELECT s.MON$ATTACHMENT_ID, s.MON$STATEMENT_ID, CAST(s.MON$TIMESTAMP AS VARCHAR(30)) "
        "FROM MON$STATEMENTS s JOIN MON$TRANSACTIONS t ON t.MON$TRANSACTION_ID = s.MON$TRANSACTION_ID "
        "WHERE s.MON$STATE = 1 AND t.MON$READ_ONLY = 0 AND s.MON$ATTACHMENT_ID <> CURRENT_CONNECTION "
        "AND s.MON$TRANSACTION_ID < CURRENT_TRANSACTION");
    for (query.Open(); !query.Eof(); query.Next())
      atWork.insert({query.Field(0).AsInt64(), query.Field(1).AsInt64(), query.Field(2).AsString()});
    query.Close();
    FReadTr->Commit();
  } catch (const EFbError& e) {
    RollbackQuietly(FReadTr.get());
    if (e.IsConnectionLost()) throw;
    WarnGapsTimed(Format("cannot read the sending database's monitoring tables (%s)", e.what()));
    FWatchWriters = false;
    return false;
  }
  for (auto& [id, gap] : FGaps) {
    if (!gap.Watched) {
      gap.Writers = atWork;
      gap.Watched = true;
    } else {
      std::erase_if(gap.Writers, [&](const TStatementRun& AWriter) { return !atWork.contains(AWriter); });
    }
  }
  FNextWatch = TClock::now() + std::chrono::milliseconds(kWatchIntervalMs);
  return true;
}

}  // namespace kovira::tervik
