// The token store behind dunvel's API: tokens with a role, a description, a creation time and an expiry,
// kept in tokens.json and read from it once, on first use.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "framework/base/mutex.h"

namespace kovira::dunvel {

// A local date and time (no zone) as whole seconds since 1899-12-30 00:00:00. 0 is that moment, which as
// an expiry means "never"; earlier moments are negative, and as an expiry they lie in the past like any
// other.
using TTokenTime = int64_t;

TTokenTime TokenTimeNow();
TTokenTime TokenTime(int AYear, int AMonth, int ADay, int AHour = 0, int AMinute = 0, int ASecond = 0);
// "yyyy-mm-dd", followed by a blank and "hh:nn:ss" unless the time is midnight; 0 is "1899-12-30".
std::string FormatTokenTime(TTokenTime ATime);
// Reads "yyyy-mm-dd", "yyyy-mm-dd hh:nn" and "yyyy-mm-dd hh:nn:ss" (years 1 to 9999, each field within its
// range); blanks around the text and several before the time, and a month, day, hour, minute or second of
// one digit, are read too. nullopt for anything else, any other character (a tab, a NUL) included.
std::optional<TTokenTime> ParseTokenTime(const std::string& AText);
// ParseTokenTime of AText with every "T" read as a blank, as the token file and the API take date-times.
std::optional<TTokenTime> ReadTokenTime(std::string AText);
// The expiry a date-time text gives (ReadTokenTime): the moment it names, except that 1899-12-30 00:00:00,
// whose moment 0 would mean "never", gives the second before it, which has passed as it has.
std::optional<TTokenTime> ReadExpiryTime(const std::string& AText);

struct TTokenInfo {
  std::string Role;
  TTokenTime Expires = 0;  // 0: never
  TTokenTime Created = 0;
  std::string Description;
  // The file's "expires" as written when it could not be read as a moment. Kept so that every later save
  // writes it back as it stands: a token whose expiry nobody can tell never turns into one that never
  // expires.
  std::optional<nlohmann::json> ExpiresAsWritten;
};

// The three roles a token may have: "administrator", "worker", "probationer", compared exactly.
bool IsTokenRole(const std::string& ARole);
// Whether a stored token may authenticate at all (whether it has expired is another matter): its role is
// one of the three and its expiry could be read. A token that may not stays stored and listed, so that an
// administrator sees it and can revoke it.
bool IsUsableToken(const TTokenInfo& AInfo);

// Tokens by their exact text.
using TTokenTable = std::map<std::string, TTokenInfo>;

// A token's record as the token file and the token list show it: "role", "description", "created" and
// "expires" (the number 0 when the token never expires; an expiry that could not be read as it was
// written), in that order.
nlohmann::ordered_json TokenRecordJSON(const TTokenInfo& AInfo);

// Where the store keeps its file: $LOCALAPPDATA, else $APPDATA, else $ProgramData (the first set and not
// empty) followed by "/Kovira/tokens.json"; with none of them, tokens.json beside the executable.
std::string TokenFilePath();

// Every operation may be called by many threads at once. A check or a listing takes the table as it
// stands and never waits for the file: changes are made on a copy, written to the file, and only then put
// in place, one change at a time, so the file always holds a table that the store had, and a change that
// cannot be written changes nothing. The file is read once, by the first operation that needs it, and
// written after every change; a file changed by hand takes effect at the next start. Until it has been
// read, a file that cannot be (one not there aside) fails every operation, which tries it again, so that a
// mended file counts at once.
class TTokenStore {
 public:
  explicit TTokenStore(std::string AFilePath);
  TTokenStore(const TTokenStore&) = delete;
  TTokenStore& operator=(const TTokenStore&) = delete;

  const std::string& FilePath() const { return FFilePath; }

  // True when the file exists; the store counts as initialised from then on. False only when nothing is
  // there (no such file or folder). Throws, as a load of the file does, when the file cannot be reached
  // (a folder on its way that may not be searched, a file in place of a folder, a folder in place of the
  // file, a symbolic link to nothing): it may exist all the same.
  bool TokenDatabaseExists() EXCLUDES(FWriteLock, FLock);
  // Creates the file with one administrator token, which it answers in AToken. The test for the file and
  // its creation are one step: of callers racing here exactly one gets true, and its token is the one
  // stored. False (AToken empty) when the file exists, also when it appears while this runs: it is never
  // replaced. Throws when the file cannot be reached or written; nothing changes then.
  bool InitialiseTokenDatabase(std::string& AToken) EXCLUDES(FWriteLock, FLock);
  // Stores a new token and answers it; nothing is validated here. Throws when the file cannot be read or
  // written; the token is then not kept.
  std::string CreateToken(const std::string& ARole, const std::string& ADescription, TTokenTime AExpires)
      EXCLUDES(FWriteLock, FLock);
  // Removes a token; false when it is not stored (nothing is written then). Throws when the file cannot be
  // read or written; the token is then still stored and valid, and a later call may remove it.
  bool RevokeToken(const std::string& AToken) EXCLUDES(FWriteLock, FLock);
  // True with the token's record for a stored, usable token (IsUsableToken) that has not expired. A token
  // whose expiry has passed is answered false and removed from the table and the file, unless another
  // change is being written just then (a later check removes it) or the file cannot be written (it stays,
  // refused all the same). Throws only when the file cannot be read.
  bool ValidateToken(const std::string& AToken, TTokenInfo& AInfo) EXCLUDES(FWriteLock, FLock);
  // The tokens that have not expired (expired ones are left out but stay stored), with those that are
  // not usable, so that an administrator sees them.
  TTokenTable ListActiveTokens() EXCLUDES(FWriteLock, FLock);

 private:
  using TTablePtr = std::shared_ptr<const TTokenTable>;

  void EnsureTokensLoaded() EXCLUDES(FWriteLock, FLock);
  // Whether the file exists; throws as LoadFailed when that cannot be told.
  bool TokenFileThere() REQUIRES(FWriteLock);
  // The log line of a file that cannot be reached or read for AReason.
  std::string UnreadableReason(const std::string& AReason) const;
  void LoadTokens() REQUIRES(FWriteLock) EXCLUDES(FLock);
  // Logs AReason at ERROR unless it is the reason the last load failed for, and throws AMessage (which
  // names neither the path nor anything the file holds).
  [[noreturn]] void LoadFailed(const std::string& AReason, const std::string& AMessage) REQUIRES(FWriteLock);
  // Writes ATable to the file; throws when it cannot. With ACreate only where no file is: false, and
  // nothing written, when one is there.
  bool SaveTokens(const TTokenTable& ATable, bool ACreate = false) REQUIRES(FWriteLock) EXCLUDES(FLock);
  // The table as it stands; it never changes once taken.
  TTablePtr Table() const EXCLUDES(FLock);
  // Puts ATable in place of the table. REQUIRES: it is what the file holds now.
  void Publish(TTokenTable ATable) REQUIRES(FWriteLock) EXCLUDES(FLock);
  // Removes AToken, found expired by a check, when no other change is under way.
  void RemoveExpired(const std::string& AToken) EXCLUDES(FWriteLock, FLock);
  static std::string GenerateToken(const TTokenTable& ATable);

  const std::string FFilePath;
  // One change of the table at a time, held across reading and writing the file. Checks and listings
  // never take it once the table is loaded.
  TMutex FWriteLock ACQUIRED_BEFORE(FLock);
  // Held only to take or replace the pointer below, never across anything else.
  mutable TMutex FLock;
  TTablePtr FTable GUARDED_BY(FLock);
  // Written under FWriteLock; read without it first, as a shortcut on every request.
  std::atomic<bool> FLoaded{false};
  // Why the file failed to load the last time, as logged; "" once it loaded or was found missing.
  std::string FLoadFailure GUARDED_BY(FWriteLock);
  // Why the last write of the file failed, as logged; "" once one succeeded.
  std::string FSaveFailure GUARDED_BY(FWriteLock);
};

}  // namespace kovira::dunvel
