/*
 * Implements the shared text helpers. One UTF-8 check decides which bytes LogInput, IsUtf8 and
 * AppendJsonEscaped pass through unchanged. FormatV does printf formatting in two passes: first it
 * measures, then it writes. Local-time text is cached per thread, and FormatDateTimeMs builds on
 * FormatDateTime so both use that cache. LogInput and ShortQuote mark cut text with the same
 * "...(+N bytes)" tail, and the remaining routines trim, compare, split and parse whole numbers.
 */
#include "framework/base/strutils.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace kovira {

namespace detail {
// Measures on a copy of the argument list first, because a va_list used by one vsnprintf cannot be
// read again. The buffer gets one extra byte for the terminating NUL, which is then dropped. An
// empty result or a negative size (an encoding error) gives an empty string.
std::string FormatV(const char* AFormat, ...) {
  va_list args;
  va_start(args, AFormat);
  va_list copy;
  va_copy(copy, args);
  int size = std::vsnprintf(nullptr, 0, AFormat, copy);
  va_end(copy);
  std::string result;
  if (size > 0) {
    result.resize(static_cast<std::size_t>(size) + 1);
    std::vsnprintf(result.data(), result.size(), AFormat, args);
    result.resize(static_cast<std::size_t>(size));
  }
  va_end(args);
  return result;
}
}  // namespace detail

namespace {
// Length of the well-formed UTF-8 sequence starting at APos, or 0 when the bytes there are not one.
std::size_t Utf8SequenceLength(const std::string& AText, std::size_t APos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(AText[i]); };
  unsigned char c = byte(APos);
  // The lead byte sets the length, for example 0xE2 gives 3. Continuation bytes (0x80..0xBF), the
  // overlong leads 0xC0 and 0xC1, and 0xF5..0xFF give 0.
  std::size_t length = c < 0x80                   ? 1
                       : (c >= 0xC2 && c <= 0xDF) ? 2
                       : (c >= 0xE0 && c <= 0xEF) ? 3
                       : (c >= 0xF0 && c <= 0xF4) ? 4
                                                  : 0;
  // A sequence that would run past the end counts as malformed, so callers may read length bytes
  // from APos without checking again.
  if (length == 0 || APos + length > AText.size()) return 0;
  for (std::size_t i = 1; i < length; ++i)
    if ((byte(APos + i) & 0xC0) != 0x80) return 0;
  // Falls back to APos when APos is the last byte, so the read stays in range. Only the multi-byte
  // leads tested below use this byte, and for them it exists.
  unsigned char second = byte(APos + 1 < AText.size() ? APos + 1 : APos);
  // Overlong forms, UTF-16 surrogates and code points above U+10FFFF.
  if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) ||
      (c == 0xF4 && second > 0x8F))
    return 0;
  return length;
}
}  // namespace

std::string LogInput(const std::string& AText) {
  std::string out;
  out.reserve(std::min(AText.size(), kLogInputLimit) + 16);
  auto hex = [&](unsigned char AByte) {
    static const char kDigits[] = "0123456789ABCDEF";
    out += "\\x";
    out += kDigits[AByte >> 4];
    out += kDigits[AByte & 0x0F];
  };
  std::size_t i = 0;
  // Each turn handles one piece, either a single byte or one whole UTF-8 sequence. `before` marks
  // where the piece's output began, so a piece that crosses the limit can be taken back in full.
  while (i < AText.size()) {
    const std::size_t before = out.size();
    const unsigned char c = static_cast<unsigned char>(AText[i]);
    std::size_t used = 1;
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      hex(c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (std::size_t length = Utf8SequenceLength(AText, i); length == 0) {
      hex(c);
    } else {
      const unsigned char second = static_cast<unsigned char>(AText[i + 1]);
      const bool c1 = c == 0xC2 && second < 0xA0;  // U+0080..U+009F
      const bool separator =
          c == 0xE2 && second == 0x80 && (static_cast<unsigned char>(AText[i + 2]) & 0xFE) == 0xA8;
      if (c1 || separator) {
        // Some viewers break lines at these; shown by their code point.
        const unsigned code = c1 ? second : 0x2028u + (static_cast<unsigned char>(AText[i + 2]) & 1u);
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04X", code);
        out += buf;
      } else {
        out.append(AText, i, length);
      }
      used = length;
    }
    // For example, with 1020 bytes written, a four-byte \xNN escape would reach 1024 and stays,
    // but a fifth such piece at 1028 is removed, and i still points at its input byte.
    if (out.size() > kLogInputLimit) {
      out.resize(before);  // the piece that crossed the limit is left out whole
      break;
    }
    i += used;
  }
  // Only reached after a cut. N counts input bytes, not escaped output bytes.
  if (i < AText.size()) out += "...(+" + std::to_string(AText.size() - i) + " bytes)";
  return out;
}

// An empty text answers true. A sequence that is malformed or cut off at the end answers false.
bool IsUtf8(const std::string& AText) {
  for (std::size_t i = 0; i < AText.size();) {
    const std::size_t length = Utf8SequenceLength(AText, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string ShortQuote(const std::string& AHead, std::size_t ALimit, unsigned long long ATotalBytes) {
  // Raising the total to at least AHead's size makes a total of 0 mean AHead's own length. For
  // example, with AHead "abcd" plus the two bytes of é and ALimit 5, kept steps back from 5 to 4,
  // giving "abcd...(+2 bytes)".
  ATotalBytes = std::max<unsigned long long>(ATotalBytes, AHead.size());
  if (ATotalBytes <= ALimit) return AHead;
  std::size_t kept = std::min(ALimit, AHead.size());
  while (kept > 0 && kept < AHead.size() && (static_cast<unsigned char>(AHead[kept]) & 0xC0) == 0x80) --kept;
  return AHead.substr(0, kept) + "...(+" + std::to_string(ATotalBytes - kept) + " bytes)";
}

std::string JsonEscape(const std::string& AText) {
  std::string out;
  out.reserve(AText.size() + 8);
  AppendJsonEscaped(out, AText);
  return out;
}

void AppendJsonEscaped(std::string& AOut, const std::string& AText) {
  for (std::size_t i = 0; i < AText.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(AText[i]);
    if (c >= 0x80) {
      // Text from outside (a server's message in another code page) must not make the body invalid JSON.
      std::size_t length = Utf8SequenceLength(AText, i);
      if (length == 0) {
        AOut += "\xEF\xBF\xBD";  // U+FFFD
      } else {
        AOut.append(AText, i, length);
        // One less than the length, because the loop's ++i makes the last step.
        i += length - 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        AOut += "\\\"";
        break;
      case '\\':
        AOut += "\\\\";
        break;
      case '\b':
        AOut += "\\b";
        break;
      case '\f':
        AOut += "\\f";
        break;
      case '\n':
        AOut += "\\n";
        break;
      case '\r':
        AOut += "\\r";
        break;
      case '\t':
        AOut += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          AOut += buf;
        } else {
          AOut += static_cast<char>(c);
        }
    }
  }
}

namespace {
std::tm LocalTm(TDateTime ATime) {
  std::time_t t = std::chrono::system_clock::to_time_t(ATime);
  std::tm tm{};
  // localtime_r fills the caller's tm instead of a shared static one.
  localtime_r(&t, &tm);
  return tm;
}
}  // namespace

std::string FormatShortDateTime(long long AYear, int AMonth, int ADay, int AHour, int AMinute, int ASecond) {
  std::string text = detail::FormatV("%04lld-%02d-%02d", AYear, AMonth, ADay);
  // The time part is added when the hour, minute or second is nonzero; exactly 00:00:00 leaves
  // only the date.
  if (AHour != 0 || AMinute != 0 || ASecond != 0)
    text += detail::FormatV(" %02d:%02d:%02d", AHour, AMinute, ASecond);
  return text;
}

std::string FormatDateTime(TDateTime ATime) {
  // Every log line and status document formats the current second; converting to local time takes a
  // process-wide lock inside the C library, so each thread keeps the text of the last second it formatted.
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cachedText;
  std::time_t second = std::chrono::system_clock::to_time_t(ATime);
  // The cache is keyed on the whole second, so later calls in that second on this thread skip the
  // conversion and get a copy of the text.
  if (second != cachedSecond) {
    std::tm tm = LocalTm(ATime);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    cachedText = buf;
    cachedSecond = second;
  }
  return cachedText;
}

std::string FormatDateTimeMs(TDateTime ATime) {
  // Milliseconds are cut from the same instant as the seconds so "59.999" never rolls into the next second.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ATime.time_since_epoch()).count() % 1000;
  // On an instant before the epoch, % gives a negative remainder; adding 1000 brings it into
  // 0..999.
  if (ms < 0) ms += 1000;
  char buf[8];
  std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(ms));
  return FormatDateTime(ATime) + buf;
}

std::string Trim(const std::string& AText) {
  std::size_t begin = 0, end = AText.size();
  while (begin < end && static_cast<unsigned char>(AText[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(AText[end - 1]) <= ' ') --end;
  return AText.substr(begin, end - begin);
}

std::string LowerCase(const std::string& AText) {
  std::string out = AText;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool SameText(const std::string& A, const std::string& B) {
  // ASCII lowercasing keeps lengths, so different sizes answer false before the two copies are
  // made.
  return A.size() == B.size() && LowerCase(A) == LowerCase(B);
}

bool StartsWith(const std::string& AText, const std::string& APrefix) {
  return AText.size() >= APrefix.size() && AText.compare(0, APrefix.size(), APrefix) == 0;
}

// Always yields one more part than separators found: an empty text gives one empty part, and
// "a,,b" gives "a", "", "b".
std::vector<std::string> Split(const std::string& AText, char ASeparator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = AText.find(ASeparator, start);
    if (pos == std::string::npos) {
      parts.push_back(AText.substr(start));
      return parts;
    }
    parts.push_back(AText.substr(start, pos - start));
    start = pos + 1;
  }
}

std::optional<long long> ParseInt64(const std::string& AText) {
  std::string text = Trim(AText);
  if (text.empty()) return std::nullopt;
  std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  // The digit check comes first because strtoll alone would stop quietly at the first non-digit.
  // For example, "12ab" would give 12, but here it gives nullopt; " -42 " gives -42.
  for (std::size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  // strtoll reports overflow only by setting errno, so a value left from earlier calls must be
  // cleared.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE) return std::nullopt;
  return value;
}

std::optional<int> ParseInt32(const std::string& AText) {
  auto value = ParseInt64(AText);
  // For example, 3000000000 parses as 64 bits, then fails the int range check.
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace kovira
