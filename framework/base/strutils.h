// Small text helpers shared by every unit: printf-style formatting checked at compile time, JSON string
// escaping, outside input made safe for a log line, and the two local-time formats used in logs and JSON
// documents. Depends on the standard library only, so every layer (the platform layer too) may use it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace kovira {

using TDateTime = std::chrono::system_clock::time_point;

namespace detail {

// What a printf conversion can be given: the class of an argument and its size in bytes.
// Class 'i' integer (also bool, char and enumerations), 'f' floating point, 's' text (std::string,
// char arrays and pointers), 'p' any other pointer, '?' anything printf cannot take.
struct TFormatArgKind {
  char Class = '?';
  std::size_t Size = 0;
};

template <class T>
constexpr TFormatArgKind FormatArgKindOf() {
  using U = std::remove_cvref_t<T>;
  using Element = std::remove_cv_t<std::remove_pointer_t<std::decay_t<U>>>;
  if constexpr (std::is_same_v<U, std::string>) {
    return {'s', 0};
  } else if constexpr ((std::is_array_v<U> || std::is_pointer_v<U>)&&std::is_same_v<Element, char>) {
    return {'s', 0};
  } else if constexpr (std::is_pointer_v<std::decay_t<U>> || std::is_null_pointer_v<U>) {
    return {'p', sizeof(void*)};
  } else if constexpr (std::is_enum_v<U>) {
    return {'i', sizeof(std::underlying_type_t<U>)};
  } else if constexpr (std::is_integral_v<U>) {
    return {'i', sizeof(U)};
  } else if constexpr (std::is_floating_point_v<U>) {
    return {'f', sizeof(U)};
  } else {
    return {'?', 0};
  }
}

enum class TFormatError { None, Mismatch, TooFewArguments, TooManyArguments, Unsupported };

// Checks a printf format against the kinds of its arguments the way the compiler's format warnings do:
// every conversion needs an argument of a fitting class and size ("%d" an int or smaller, "%ld" and
// "%zu" 64-bit integers, "%s" text, "%f" a double), and no argument may be left over. "%n" and wide
// conversions are refused.
constexpr TFormatError CheckFormat(const char* AFormat, const TFormatArgKind* AKinds, std::size_t ACount) {
  std::size_t next = 0;
  // Takes the next argument for a conversion that needs class AClass and exactly ASize bytes, or at most
  // ASize when the argument is promoted (AExact false).
  auto take = [&](char AClass, std::size_t ASize, bool AExact) {
    if (next >= ACount) return TFormatError::TooFewArguments;
    const TFormatArgKind& kind = AKinds[next++];
    if (kind.Class != AClass) return TFormatError::Mismatch;
    if (AExact ? kind.Size != ASize : kind.Size > ASize) return TFormatError::Mismatch;
    return TFormatError::None;
  };
  for (const char* c = AFormat; *c != 0; ++c) {
    if (*c != '%') continue;
    ++c;
    if (*c == '%') continue;
    while (*c == '-' || *c == '+' || *c == ' ' || *c == '#' || *c == '0') ++c;
    if (*c == '*') {
      if (auto error = take('i', sizeof(int), false); error != TFormatError::None) return error;
      ++c;
    }
    while (*c >= '0' && *c <= '9') ++c;
    if (*c == '.') {
      ++c;
      if (*c == '*') {
        if (auto error = take('i', sizeof(int), false); error != TFormatError::None) return error;
        ++c;
      }
      while (*c >= '0' && *c <= '9') ++c;
    }
    // The size an integer conversion wants; 0 = int or anything promoted to it.
    std::size_t size = 0;
    bool longDouble = false;
    if (c[0] == 'h') {
      c += c[1] == 'h' ? 2 : 1;
    } else if (c[0] == 'l' && c[1] == 'l') {
      size = sizeof(long long);
      c += 2;
    } else if (c[0] == 'l') {
      size = sizeof(long);
      ++c;
    } else if (c[0] == 'z') {
      size = sizeof(std::size_t);
      ++c;
    } else if (c[0] == 'j') {
      size = sizeof(long long);
      ++c;
    } else if (c[0] == 't') {
      size = sizeof(std::ptrdiff_t);
      ++c;
    } else if (c[0] == 'L') {
      longDouble = true;
      ++c;
    }
    TFormatError error = TFormatError::None;
    switch (*c) {
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        if (longDouble) return TFormatError::Unsupported;
        error = size == 0 ? take('i', sizeof(int), false) : take('i', size, true);
        break;
      case 'c':
        if (size != 0 || longDouble) return TFormatError::Unsupported;
        error = take('i', sizeof(int), false);
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (size != 0) return TFormatError::Unsupported;
        error = longDouble ? take('f', sizeof(long double), true) : take('f', sizeof(double), false);
        break;
      case 's':
        if (size != 0 || longDouble) return TFormatError::Unsupported;
        error = take('s', 0, true);
        break;
      case 'p':
        if (next < ACount && AKinds[next].Class == 's') {
          ++next;
        } else {
          error = take('p', sizeof(void*), true);
        }
        break;
      default:  // "%n", a conversion cut off at the end, or an unknown letter
        return TFormatError::Unsupported;
    }
    if (error != TFormatError::None) return error;
  }
  return next == ACount ? TFormatError::None : TFormatError::TooManyArguments;
}

template <class... Args>
constexpr TFormatError CheckFormatFor(const char* AFormat) {
  constexpr TFormatArgKind kinds[] = {FormatArgKindOf<Args>()..., TFormatArgKind{}};
  return CheckFormat(AFormat, kinds, sizeof...(Args));
}

// Not constexpr on purpose: calling one stops compilation with its name in the message.
void FormatArgumentDoesNotMatchItsConversion();
void FormatHasTooFewArguments();
void FormatHasTooManyArguments();
void FormatUsesAnUnsupportedConversion();

template <class T>
auto FormatArg(const T& AValue) {
  if constexpr (std::is_same_v<std::decay_t<T>, std::string>)
    return AValue.c_str();
  else
    return AValue;
}
std::string FormatV(const char* AFormat, ...) __attribute__((format(printf, 1, 2)));
}  // namespace detail

// A printf format checked at compile time against the types of the arguments that follow it: a
// mismatch, a missing or a surplus argument does not compile. Only a string literal (or another constant
// text) can be one.
template <class... Args>
struct TFormatString {
  consteval TFormatString(const char* AText) : Text(AText) {  // NOLINT: converts on purpose
    switch (detail::CheckFormatFor<Args...>(AText)) {
      case detail::TFormatError::None:
        break;
      case detail::TFormatError::Mismatch:
        detail::FormatArgumentDoesNotMatchItsConversion();
        break;
      case detail::TFormatError::TooFewArguments:
        detail::FormatHasTooFewArguments();
        break;
      case detail::TFormatError::TooManyArguments:
        detail::FormatHasTooManyArguments();
        break;
      case detail::TFormatError::Unsupported:
        detail::FormatUsesAnUnsupportedConversion();
        break;
    }
  }
  const char* Text;
};

// printf-style formatting ("%s" takes std::string or const char*, "%d" an int), checked at compile time.
template <class... Args>
std::string Format(TFormatString<std::type_identity_t<Args>...> AFormat, const Args&... AArgs) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  return detail::FormatV(AFormat.Text, detail::FormatArg(AArgs)...);
#pragma GCC diagnostic pop
}

// Outside input (a URL, a header value, a form field, a message that may quote them) made fit for one
// log line: control characters (C0, DEL, C1, U+2028 and U+2029) and the reverse solidus are escaped
// ("\r", "\n", "\t", "\\", "\xNN", "\uNNNN"), bytes that are not UTF-8 become "\xNN", and the result is
// cut to kLogInputLimit bytes, followed by "...(+N bytes)" with the number of input bytes left out.
// So a client can neither forge a line nor make one longer than about a kilobyte.
constexpr std::size_t kLogInputLimit = 1024;
std::string LogInput(const std::string& AText);

// True when every byte of AText belongs to a well-formed UTF-8 sequence.
bool IsUtf8(const std::string& AText);

// A quote of a text that may be long: its first ALimit bytes at most, cut before a character's
// continuation bytes, followed by "...(+N bytes)" with the number of bytes left out of ATotalBytes, the
// whole text's length (AHead may hold only its beginning); AHead as it stands when nothing is left out.
std::string ShortQuote(const std::string& AHead, std::size_t ALimit, unsigned long long ATotalBytes);

// Escapes a text as the content of a JSON string (quotes, reverse solidus, control characters); bytes that
// are not well-formed UTF-8 become U+FFFD, so the result is always valid JSON.
std::string JsonEscape(const std::string& AText);
// The same appended to AOut, without a copy of its own: for texts of megabytes.
void AppendJsonEscaped(std::string& AOut, const std::string& AText);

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
