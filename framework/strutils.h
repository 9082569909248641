// Small text helpers shared by every unit: printf-style formatting, JSON string escaping and the two
// local-time formats used in logs and JSON documents.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace kovira {

using TDateTime = std::chrono::system_clock::time_point;

namespace detail {
template <class T>
auto FormatArg(const T& AValue) {
  if constexpr (std::is_same_v<std::decay_t<T>, std::string>)
    return AValue.c_str();
  else
    return AValue;
}
std::string FormatV(const char* AFormat, ...) __attribute__((format(printf, 1, 2)));
}  // namespace detail

// printf-style formatting ("%s" takes std::string or const char*, "%d" an int).
template <class... Args>
std::string Format(const char* AFormat, const Args&... AArgs) {
  if constexpr (sizeof...(Args) == 0) {
    return std::string(AFormat);
  } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    return detail::FormatV(AFormat, detail::FormatArg(AArgs)...);
#pragma GCC diagnostic pop
  }
}

// Escapes a text as the content of a JSON string (quotes, reverse solidus, control characters); bytes that
// are not well-formed UTF-8 become U+FFFD, so the result is always valid JSON.
std::string JsonEscape(const std::string& AText);
// Text from outside (a client's line, a server's reply, a document's field) as it may stand in a log line:
// printable ASCII and well-formed UTF-8 letters stay, every other byte (line ends, terminal escapes, the
// reverse solidus itself, bytes that are not UTF-8) becomes \xNN, so nobody can forge log lines or break the
// file's encoding.
std::string LogSafe(const std::string& AText);

// A date and time as the services show them to operators (token times, a key's expiry): "yyyy-mm-dd",
// followed by a blank and "hh:nn:ss" unless the time is exactly midnight.
std::string FormatShortDateTime(long long AYear, int AMonth, int ADay, int AHour, int AMinute, int ASecond);

// Local time "yyyy-mm-dd hh:nn:ss" and "yyyy-mm-dd hh:nn:ss.zzz".
std::string FormatDateTime(TDateTime ATime);
std::string FormatDateTimeMs(TDateTime ATime);

std::string Trim(const std::string& AText);                 // blanks and control characters on both ends
std::string LowerCase(const std::string& AText);            // ASCII letters only
bool SameText(const std::string& A, const std::string& B);  // ASCII case-insensitive
bool StartsWith(const std::string& AText, const std::string& APrefix);
std::vector<std::string> Split(const std::string& AText, char ASeparator);
// Decimal whole number with optional sign and surrounding blanks; nullopt when not one or out of range.
std::optional<long long> ParseInt64(const std::string& AText);
std::optional<int> ParseInt32(const std::string& AText);

}  // namespace kovira
