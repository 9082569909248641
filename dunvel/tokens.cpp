#include "dunvel/tokens.h"

#include <ctime>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "dunvel/jsoninput.h"
#include "framework/base/strutils.h"
#include "framework/jsontext.h"
#include "framework/logger.h"
#include "framework/platform/guid.h"
#include "framework/platform/paths.h"
#include "framework/platform/privatefile.h"

namespace kovira::dunvel {

using ordered_json = nlohmann::ordered_json;

namespace {

// What a caller is told when the file cannot be reached or read; the log says why.
constexpr char kUnreadable[] = "The token file cannot be read";

constexpr int64_t kSecondsPerDay = 86400;
// Days from 1899-12-30, where token times start, to 1970-01-01.
constexpr int64_t kUnixEpochDay = 25569;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t AYear, int AMonth, int ADay) {
  AYear -= AMonth <= 2;
  const int64_t era = (AYear >= 0 ? AYear : AYear - 399) / 400;
  const int64_t yearOfEra = AYear - era * 400;
  const int64_t dayOfYear = (153 * (AMonth > 2 ? AMonth - 3 : AMonth + 9) + 2) / 5 + ADay - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(int64_t ADays, int64_t& AYear, int& AMonth, int& ADay) {
  ADays += 719468;
  const int64_t era = (ADays >= 0 ? ADays : ADays - 146096) / 146097;
  const int64_t dayOfEra = ADays - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  ADay = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  AMonth = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  AYear = yearOfEra + era * 400 + (AMonth <= 2);
}

int DaysInMonth(int AYear, int AMonth) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (AYear % 4 == 0 && AYear % 100 != 0) || AYear % 400 == 0;
  return AMonth == 2 && leap ? 29 : kDays[AMonth - 1];
}

// Reads a run of 1 to AMaxDigits decimal digits at APos; -1 when there is none or it is longer.
int ReadNumber(const std::string& AText, std::size_t& APos, std::size_t AMinDigits, std::size_t AMaxDigits) {
  std::size_t start = APos;
  int value = 0;
  while (APos < AText.size() && AText[APos] >= '0' && AText[APos] <= '9') {
    value = value * 10 + (AText[APos] - '0');
    ++APos;
    if (APos - start > AMaxDigits) return -1;
  }
  return APos - start < AMinDigits ? -1 : value;
}

// A time member of the file: a date-time text ("T" or blank between date and time); 0 when missing, of
// another type, empty or unreadable.
TTokenTime TimeMember(const nlohmann::json& AObject, const char* AName) {
  return ReadTokenTime(StringMember(AObject, AName)).value_or(0);
}

// The "expires" member into AInfo: missing, the number 0 (however written: 0, -0, 0.0, 0e0) or an empty text
// mean never; a date-time text is an expiry (ReadExpiryTime). Anything else (another number, a text that is
// no date-time, a date-time with a zone, a value of another kind) cannot be read: it is kept as written, and
// the answer says so for the log.
std::string ReadExpiry(const nlohmann::json& AObject, TTokenInfo& AInfo) {
  AInfo.Expires = 0;
  auto it = AObject.find("expires");
  if (it == AObject.end() || (it->is_number() && *it == 0)) return std::string();
  if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    if (text.empty()) return std::string();
    if (std::optional<TTokenTime> moment = ReadExpiryTime(text)) {
      AInfo.Expires = *moment;
      return std::string();
    }
  }
  AInfo.ExpiresAsWritten = *it;
  return "its expiry " + LogInput(it->dump()) + " cannot be read as a date and time";
}

std::string RoleProblem(const nlohmann::json& AObject) {
  auto it = AObject.find("role");
  if (it == AObject.end()) return "it has no role";
  return "its role " + LogInput(it->dump()) + " is none of \"administrator\", \"worker\", \"probationer\"";
}

// Index of the first character at or after APos that is neither white space nor inside a comment.
std::size_t SkipBlanksAndComments(const std::string& AText, std::size_t APos) {
  while (APos < AText.size()) {
    char c = AText[APos];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++APos;
    } else if (c == '/' && APos + 1 < AText.size() && AText[APos + 1] == '/') {
      APos = AText.find('\n', APos);
      if (APos == std::string::npos) return AText.size();
    } else if (c == '/' && APos + 1 < AText.size() && AText[APos + 1] == '*') {
      APos = AText.find("*/", APos + 2);
      if (APos == std::string::npos) return AText.size();
      APos += 2;
    } else {
      break;
    }
  }
  return APos;
}

// A file edited by hand may carry a comma before a closing bracket, which the JSON reader refuses: such
// commas (outside strings and comments) are dropped. Comments stay for the reader, which skips them.
// ADepth: how deep the brackets nest at most.
std::string WithoutTrailingCommas(const std::string& AText, int& ADepth) {
  ADepth = 0;
  int depth = 0;
  std::string out;
  out.reserve(AText.size());
  for (std::size_t i = 0; i < AText.size(); ++i) {
    char c = AText[i];
    if (c == '"') {
      std::size_t end = i + 1;
      while (end < AText.size() && AText[end] != '"') end += AText[end] == '\\' ? 2 : 1;
      end = std::min(end, AText.size() - 1);
      out.append(AText, i, end - i + 1);
      i = end;
    } else if (c == '/' && i + 1 < AText.size() && (AText[i + 1] == '/' || AText[i + 1] == '*')) {
      std::size_t end = SkipBlanksAndComments(AText, i);
      out.append(AText, i, end - i);
      i = end - 1;
    } else if (c == ',') {
      std::size_t next = SkipBlanksAndComments(AText, i + 1);
      if (next >= AText.size() || (AText[next] != '}' && AText[next] != ']')) out += c;
    } else {
      if (c == '[' || c == '{') ADepth = std::max(ADepth, ++depth);
      if (c == ']' || c == '}') --depth;
      out += c;
    }
  }
  return out;
}

}  // namespace

// ---- token times ----

TTokenTime TokenTime(int AYear, int AMonth, int ADay, int AHour, int AMinute, int ASecond) {
  return (DaysFromCivil(AYear, AMonth, ADay) + kUnixEpochDay) * kSecondsPerDay + AHour * 3600 + AMinute * 60 +
         ASecond;
}

TTokenTime TokenTimeNow() {
  // Converting to local time takes a process-wide lock inside the C library; each thread keeps the result
  // for the second it last converted.
  thread_local std::time_t cachedSecond = -1;
  thread_local TTokenTime cachedTime = 0;
  std::time_t second = std::time(nullptr);
  if (second != cachedSecond) {
    std::tm tm{};
    localtime_r(&second, &tm);
    cachedTime = TokenTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSecond = second;
  }
  return cachedTime;
}

std::string FormatTokenTime(TTokenTime ATime) {
  int64_t days = ATime / kSecondsPerDay;
  int64_t seconds = ATime % kSecondsPerDay;
  if (seconds < 0) {
    seconds += kSecondsPerDay;
    --days;
  }
  int64_t year;
  int month, day;
  CivilFromDays(days - kUnixEpochDay, year, month, day);
  return FormatShortDateTime(year, month, day, static_cast<int>(seconds / 3600),
                             static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
}

std::optional<TTokenTime> ParseTokenTime(const std::string& AText) {
  // Blanks only: a tab, a line break or a NUL is no part of a date-time however it is placed.
  const std::size_t first = AText.find_first_not_of(' ');
  const std::string text = first == std::string::npos
                               ? std::string()
                               : AText.substr(first, AText.find_last_not_of(' ') + 1 - first);
  std::size_t pos = 0;
  auto expect = [&](char AChar) {
    if (pos >= text.size() || text[pos] != AChar) return false;
    ++pos;
    return true;
  };
  int year = ReadNumber(text, pos, 4, 4);
  if (year < 1 || !expect('-')) return std::nullopt;
  int month = ReadNumber(text, pos, 1, 2);
  if (month < 1 || month > 12 || !expect('-')) return std::nullopt;
  int day = ReadNumber(text, pos, 1, 2);
  if (day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  int hour = 0, minute = 0, second = 0;
  if (pos < text.size()) {
    if (text[pos] != ' ') return std::nullopt;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    hour = ReadNumber(text, pos, 1, 2);
    if (hour < 0 || hour > 23 || !expect(':')) return std::nullopt;
    minute = ReadNumber(text, pos, 1, 2);
    if (minute < 0 || minute > 59) return std::nullopt;
    if (pos < text.size()) {
      if (!expect(':')) return std::nullopt;
      second = ReadNumber(text, pos, 1, 2);
      if (second < 0 || second > 59) return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
  }
  return TokenTime(year, month, day, hour, minute, second);
}

std::optional<TTokenTime> ReadTokenTime(std::string AText) {
  for (char& c : AText)
    if (c == 'T') c = ' ';
  return ParseTokenTime(AText);
}

std::optional<TTokenTime> ReadExpiryTime(const std::string& AText) {
  const std::optional<TTokenTime> moment = ReadTokenTime(AText);
  // A token meant to lapse then must never become one that does not.
  if (moment == 0) return -1;
  return moment;
}

bool IsTokenRole(const std::string& ARole) {
  return ARole == "administrator" || ARole == "worker" || ARole == "probationer";
}

bool IsUsableToken(const TTokenInfo& AInfo) { return IsTokenRole(AInfo.Role) && !AInfo.ExpiresAsWritten; }

ordered_json TokenRecordJSON(const TTokenInfo& AInfo) {
  ordered_json record = ordered_json::object();
  record["role"] = AInfo.Role;
  record["description"] = AInfo.Description;
  record["created"] = FormatTokenTime(AInfo.Created);
  if (AInfo.ExpiresAsWritten)
    record["expires"] = *AInfo.ExpiresAsWritten;
  else if (AInfo.Expires == 0)
    record["expires"] = 0;
  else
    record["expires"] = FormatTokenTime(AInfo.Expires);
  return record;
}

// ---- the store ----

std::string TokenFilePath() {
  for (const char* name : {"LOCALAPPDATA", "APPDATA", "ProgramData"})
    if (auto value = GetNonEmptyEnvVar(name)) return KoviraDir(*value) + "tokens.json";
  return ExeDir() + "tokens.json";
}

TTokenStore::TTokenStore(std::string AFilePath)
    : FFilePath(std::move(AFilePath)), FTable(std::make_shared<const TTokenTable>()) {}

bool TTokenStore::TokenDatabaseExists() {
  // Asked on every request for the initialise URL: no lock unless something is wrong.
  const TFileProbe found = ProbeFile(FFilePath);
  if (found != fpUnreachable) return found == fpFile;
  TMutexLock guard(FWriteLock);
  return TokenFileThere();
}

bool TTokenStore::TokenFileThere() {
  std::string reason;
  const TFileProbe found = ProbeFile(FFilePath, &reason);
  // Whether a store is there cannot be told, and a new one could take the place of one that is: this fails
  // as a load of that file does.
  if (found == fpUnreachable) LoadFailed(UnreadableReason(reason), kUnreadable);
  return found == fpFile;
}

std::string TTokenStore::UnreadableReason(const std::string& AReason) const {
  return Format("Cannot read the token file \"%s\": %s", FFilePath, AReason);
}

TTokenStore::TTablePtr TTokenStore::Table() const {
  TMutexLock guard(FLock);
  return FTable;
}

void TTokenStore::Publish(TTokenTable ATable) {
  TTablePtr table = std::make_shared<const TTokenTable>(std::move(ATable));
  TMutexLock guard(FLock);
  FTable.swap(table);
  // The table replaced is freed here only when no reader holds it any more; after the lock either way.
}

void TTokenStore::EnsureTokensLoaded() {
  if (FLoaded.load(std::memory_order_acquire)) return;
  TMutexLock guard(FWriteLock);
  if (!FLoaded.load(std::memory_order_relaxed)) LoadTokens();
}

void TTokenStore::LoadTokens() {
  std::string text, reason;
  const TFileProbe found = ReadPrivateFile(FFilePath, text, reason);
  // Only a file that is not there is no store. One that cannot be reached (a folder dunvel may not search,
  // a folder in its place) may hold every token the shop uses: it fails each operation until it is mended.
  if (found == fpMissing) {
    FLoaded.store(true, std::memory_order_release);
    FLoadFailure.clear();
    return;
  }
  // Whatever happens below, nothing of an earlier attempt stays.
  Publish(TTokenTable());
  // The reasons go to the log with the path; what reaches a client (any caller's request may load the
  // file) names neither the path nor any of the file's content, which holds live tokens.
  if (found == fpUnreachable) LoadFailed(UnreadableReason(reason), kUnreadable);
  // Read by key, not in member order: the table is ordered by token anyway, and a file of many tokens
  // must not cost a search of every member per member.
  int depth = 0;
  text = WithoutTrailingCommas(text, depth);
  // A token file nests three levels. A value kept as it was written (an expiry that cannot be read) is
  // copied and written again by code that goes one call deeper per level: thousands of levels would
  // overflow the stack.
  if (depth > kJsonMaxDepth) {
    LoadFailed(
        Format("The token file \"%s\" nests values more than %d levels deep", FFilePath, kJsonMaxDepth),
        "The token file is not a token file (it nests values too deep)");
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text, nullptr, true, true);
  } catch (const nlohmann::json::parse_error& e) {
    LoadFailed(
        Format("The token file \"%s\" is not valid JSON (near byte %d)", FFilePath, static_cast<int>(e.byte)),
        Format("The token file is not valid JSON (near byte %d)", static_cast<int>(e.byte)));
  } catch (const ordered_json::exception& e) {
    // Well-formed, but holding what the reader cannot take (a number beyond any double); its own message
    // would quote the file.
    LoadFailed(
        Format("The token file \"%s\" is not valid JSON (error %d of the JSON reader)", FFilePath, e.id),
        "The token file is not valid JSON (it holds a value out of range)");
  }
  // A document of another shape leaves the store empty and not loaded: every operation reads the file
  // again, so a repaired file counts without a restart.
  if (!doc.is_object()) return;
  auto tokens = doc.find("tokens");
  if (tokens == doc.end() || !tokens->is_object()) return;
  TTokenTable table;
  std::vector<std::string> warnings;
  for (const auto& [token, value] : tokens->items()) {
    if (!value.is_object()) {
      LoadFailed(Format("The token file \"%s\" holds a token whose value is not an object", FFilePath),
                 "The token file holds a token whose value is not an object");
    }
    TTokenInfo info;
    info.Role = StringMember(value, "role");
    info.Description = StringMember(value, "description");
    info.Created = TimeMember(value, "created");
    std::string problems = ReadExpiry(value, info);
    if (!IsTokenRole(info.Role)) {
      if (!problems.empty()) problems.insert(0, "; ");
      problems.insert(0, RoleProblem(value));
    }
    // Said once the whole file has been read, so that a file refused further on says nothing twice.
    if (!problems.empty())
      warnings.push_back(
          Format("The token described as \"%s\" authenticates nothing: %s. Revoke it, or "
                 "mend the token file and restart",
                 LogInput(info.Description), problems));
    table[token] = std::move(info);
  }
  Publish(std::move(table));
  FLoaded.store(true, std::memory_order_release);
  FLoadFailure.clear();
  for (const std::string& warning : warnings) Log(llWarn, "%s", warning);
}

void TTokenStore::LoadFailed(const std::string& AReason, const std::string& AMessage) {
  // Every request tries the file again until it loads: its reason is said once, not once a request.
  if (AReason != FLoadFailure) Log(llError, "%s", AReason);
  FLoadFailure = AReason;
  throw std::runtime_error(AMessage);
}

bool TTokenStore::SaveTokens(const TTokenTable& ATable, bool ACreate) {
  // {"tokens":{"<token>":{"role":..,"description":..,"created":..,"expires":..},...}} on one line. The
  // members of a token keep their order; the tokens are joined in the table's order one after the other,
  // since an ordered object would search all its members at every insert.
  std::string text = "{\"tokens\":{";
  for (const auto& [token, info] : ATable) {
    if (text.back() != '{') text += ',';
    text += DumpJson(nlohmann::json(token)) + ':' + DumpJson(TokenRecordJSON(info));
  }
  text += "}}\r\n";
  bool written = true;
  try {
    ForceDirectories(ExtractFileDir(FFilePath));
    if (ACreate)
      written = CreatePrivateFile(FFilePath, text);
    else
      ReplacePrivateFile(FFilePath, text);
  } catch (const std::exception& e) {
    // Said once while it lasts: a check that finds a token expired tries the write again, as often as
    // clients send that token. A failed change says so in its reply anyway.
    if (FSaveFailure != e.what()) Log(llError, "%s", std::string(e.what()));
    FSaveFailure = e.what();
    throw std::runtime_error("the token file cannot be written");
  }
  FSaveFailure.clear();
  if (written) Log(llInfo, "Initialised token DB in \"%s\"", FFilePath);
  return written;
}

std::string TTokenStore::GenerateToken(const TTokenTable& ATable) {
  for (;;) {
    std::string token = NewGuidText();
    if (ATable.find(token) == ATable.end()) return token;
  }
}

bool TTokenStore::InitialiseTokenDatabase(std::string& AToken) {
  AToken.clear();
  TMutexLock guard(FWriteLock);
  if (TokenFileThere()) return false;
  TTokenTable table;
  std::string token = GenerateToken(table);
  table[token] = TTokenInfo{"administrator", 0, TokenTimeNow(), "Initial administrator token", std::nullopt};
  // Nobody receives the token unless it is stored, so nothing may keep it before. A file that appeared
  // since the test above (copied there by hand, or its folder made searchable again) is never replaced.
  if (!SaveTokens(table, /*ACreate=*/true)) return false;
  Publish(std::move(table));
  AToken = token;
  return true;
}

std::string TTokenStore::CreateToken(const std::string& ARole, const std::string& ADescription,
                                     TTokenTime AExpires) {
  EnsureTokensLoaded();
  TMutexLock guard(FWriteLock);
  // Saving a table that did not load would overwrite a file the operator may be repairing.
  if (!FLoaded.load(std::memory_order_relaxed)) throw std::runtime_error("The token file is not usable");
  TTokenTable table = *Table();
  std::string token = GenerateToken(table);
  table[token] = TTokenInfo{ARole, AExpires, TokenTimeNow(), ADescription, std::nullopt};
  try {
    SaveTokens(table);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("The token was not created: ") + e.what());
  }
  Publish(std::move(table));
  return token;
}

bool TTokenStore::RevokeToken(const std::string& AToken) {
  EnsureTokensLoaded();
  TMutexLock guard(FWriteLock);
  if (!FLoaded.load(std::memory_order_relaxed)) throw std::runtime_error("The token file is not usable");
  TTokenTable table = *Table();
  if (table.erase(AToken) == 0) return false;
  // Until the file says so the token is not revoked: after a restart it would be valid again.
  try {
    SaveTokens(table);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("The token was not revoked and stays valid: ") + e.what());
  }
  Publish(std::move(table));
  return true;
}

void TTokenStore::RemoveExpired(const std::string& AToken) {
  // A check waits for no file: while another change is being written, a later check removes the token.
  if (!FWriteLock.TryLock()) return;
  try {
    TTokenTable table = *Table();
    auto it = table.find(AToken);
    // Gone meanwhile (revoked, or removed by another check).
    if (it != table.end()) {
      table.erase(it);
      SaveTokens(table);
      Publish(std::move(table));
    }
  } catch (...) {
    // The reason is logged; the token stays stored and is refused for its expiry all the same.
  }
  FWriteLock.Unlock();
}

bool TTokenStore::ValidateToken(const std::string& AToken, TTokenInfo& AInfo) {
  EnsureTokensLoaded();
  const TTablePtr table = Table();
  auto it = table->find(AToken);
  if (it == table->end()) return false;
  // Accepted up to and including the moment of its expiry. Only 0 means never: a date before 1899-12-30
  // (negative) has passed long ago, whatever its sign.
  if (it->second.Expires != 0 && TokenTimeNow() > it->second.Expires) {
    RemoveExpired(AToken);
    return false;
  }
  if (!IsUsableToken(it->second)) return false;
  AInfo = it->second;
  return true;
}

TTokenTable TTokenStore::ListActiveTokens() {
  EnsureTokensLoaded();
  const TTablePtr table = Table();
  const TTokenTime now = TokenTimeNow();
  TTokenTable active;
  // An expiry of 0 never expires, so it is listed too; so is one that could not be read.
  for (const auto& [token, info] : *table)
    if (info.ExpiresAsWritten || info.Expires == 0 || info.Expires >= now) active.emplace(token, info);
  return active;
}

}  // namespace kovira::dunvel
