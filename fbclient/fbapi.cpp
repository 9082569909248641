/*
 * Turns Firebird client errors into EFbError and moves text between UTF-8 and a database character
 * set through iconv. MakeError and HasCode both walk the status vector entry by entry, where an
 * isc_arg_cstring entry takes two slots after its type and every other type one. The character set
 * table maps Firebird ids and names to iconv names, and an empty iconv name makes ToUtf8, FromUtf8
 * and ToUtf8Lenient return the text as given. Otherwise all three go through Convert. The master,
 * util and provider interfaces are fetched once and kept in function-local statics.
 */
#include "fbclient/fbapi.h"

#include <ibase.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "framework/base/strutils.h"

namespace kovira {
namespace fb {

// The static is initialised by the first call, thread-safely under C++ rules, and every later call
// returns that same pointer.
Firebird::IMaster* Master() {
  static Firebird::IMaster* const Instance = Firebird::fb_get_master_interface();
  return Instance;
}

Firebird::IUtil* Util() {
  static Firebird::IUtil* const Instance = Master()->getUtilInterface();
  return Instance;
}

Firebird::IProvider* Provider() {
  static Firebird::IProvider* const Instance = Master()->getDispatcher();
  return Instance;
}

EFbError MakeError(const Firebird::FbException& AError, const std::string& AIconvCharSet) {
  Firebird::IStatus* Status = AError.getStatus();
  char Buffer[4096];
  // One byte is held back from formatStatus, and the length is clamped again below, so a long
  // message is cut at 4095 bytes and never read past the buffer.
  unsigned Length = Util()->formatStatus(Buffer, sizeof(Buffer) - 1, Status);
  std::string Message(Buffer, std::min<size_t>(Length, sizeof(Buffer) - 1));
  // formatStatus puts a line break between the status vector's parts; one line reads better in logs.
  for (char& C : Message)
    if (C == '\n' || C == '\r') C = ' ';
  // Trimmed after the line breaks became blanks, so a trailing break leaves no blank behind. The
  // lenient conversion keeps the raw bytes when they cannot be converted.
  Message = ToUtf8Lenient(Trim(Message), AIconvCharSet);

  const ISC_STATUS* Errors = Status->getErrors();
  std::vector<int64_t> Codes;
  // Each entry is a type followed by its value; isc_arg_cstring carries a length and a pointer,
  // hence two slots. Only isc_arg_gds values are collected, in the order the vector holds them.
  for (const ISC_STATUS* P = Errors; *P != isc_arg_end;) {
    ISC_STATUS Type = *P++;
    if (Type == isc_arg_gds) Codes.push_back(*P);
    P += Type == isc_arg_cstring ? 2 : 1;
  }
  int32_t SqlCode = static_cast<int32_t>(isc_sqlcode(Errors));
  char SqlState[FB_SQLSTATE_SIZE] = {};
  fb_sqlstate(SqlState, Errors);
  // A message that came out empty after trimming falls back to a fixed text, so the error always
  // says something.
  return EFbError(Message.empty() ? "Firebird error" : Message, SqlCode, std::move(Codes), SqlState);
}

bool HasCode(Firebird::IStatus* AStatus, ISC_STATUS ACode) {
  // Same walk as in MakeError; it returns at the first isc_arg_gds entry equal to ACode, wherever
  // it stands.
  for (const ISC_STATUS* P = AStatus->getErrors(); *P != isc_arg_end;) {
    ISC_STATUS Type = *P++;
    if (Type == isc_arg_gds && *P == ACode) return true;
    P += Type == isc_arg_cstring ? 2 : 1;
  }
  return false;
}

namespace {

struct TCharSetName {
  unsigned Id;
  const char* Firebird;
  const char* Iconv;  // empty: pass the bytes unchanged
};

// Firebird's fixed character set ids; iconv names as glibc spells them.
const TCharSetName CharSets[] = {
    {0, "NONE", ""},
    {1, "OCTETS", ""},
    {2, "ASCII", ""},
    {3, "UNICODE_FSS", ""},
    {4, "UTF8", ""},
    {5, "SJIS_0208", "SJIS"},
    {6, "EUCJ_0208", "EUC-JP"},
    {9, "DOS737", "CP737"},
    {10, "DOS437", "CP437"},
    {11, "DOS850", "CP850"},
    {12, "DOS865", "CP865"},
    {13, "DOS860", "CP860"},
    {14, "DOS863", "CP863"},
    {15, "DOS775", "CP775"},
    {16, "DOS858", "CP858"},
    {17, "DOS862", "CP862"},
    {18, "DOS864", "CP864"},
    {21, "ISO8859_1", "ISO-8859-1"},
    {22, "ISO8859_2", "ISO-8859-2"},
    {23, "ISO8859_3", "ISO-8859-3"},
    {34, "ISO8859_4", "ISO-8859-4"},
    {35, "ISO8859_5", "ISO-8859-5"},
    {36, "ISO8859_6", "ISO-8859-6"},
    {37, "ISO8859_7", "ISO-8859-7"},
    {38, "ISO8859_8", "ISO-8859-8"},
    {39, "ISO8859_9", "ISO-8859-9"},
    {40, "ISO8859_13", "ISO-8859-13"},
    {44, "KSC_5601", "EUC-KR"},
    {45, "DOS852", "CP852"},
    {46, "DOS857", "CP857"},
    {47, "DOS861", "CP861"},
    {48, "DOS866", "CP866"},
    {49, "DOS869", "CP869"},
    {51, "WIN1250", "CP1250"},
    {52, "WIN1251", "CP1251"},
    {53, "WIN1252", "CP1252"},
    {54, "WIN1253", "CP1253"},
    {55, "WIN1254", "CP1254"},
    {56, "BIG_5", "BIG5"},
    {57, "GB_2312", "GB2312"},
    {58, "WIN1255", "CP1255"},
    {59, "WIN1256", "CP1256"},
    {60, "WIN1257", "CP1257"},
    {63, "KOI8R", "KOI8-R"},
    {64, "KOI8U", "KOI8-U"},
    {65, "WIN1258", "CP1258"},
    {66, "TIS620", "TIS-620"},
    {67, "GBK", "GBK"},
    {69, "GB18030", "GB18030"},
};

// Converts with iconv; false when the text holds a sequence that has no form in the target set.
bool Convert(const std::string& AText, const std::string& AFrom, const std::string& ATo,
             std::string& AResult) {
  // A new descriptor on every call, closed before returning, so no conversion state carries over
  // from one text to the next.
  iconv_t Cd = iconv_open(ATo.c_str(), AFrom.c_str());
  if (Cd == reinterpret_cast<iconv_t>(-1)) {
    AResult = AText;  // a set iconv does not know: nothing better to do than pass the bytes
    return true;
  }
  AResult.clear();
  // iconv advances the input pointer it is given, so it works on a copy of AText.
  std::string In = AText;
  char* InPtr = In.data();
  size_t InLeft = In.size();
  char Out[4096];
  bool Ok = true;
  // Output is drained 4096 bytes at a time. E2BIG only means Out filled up, so its bytes are
  // appended and the loop resumes where iconv stopped. Any other failure, such as an invalid or
  // incomplete sequence, ends with false, and AResult keeps what was converted before it.
  while (InLeft > 0) {
    char* OutPtr = Out;
    size_t OutLeft = sizeof(Out);
    size_t Rc = iconv(Cd, &InPtr, &InLeft, &OutPtr, &OutLeft);
    AResult.append(Out, OutPtr - Out);
    if (Rc == static_cast<size_t>(-1) && errno != E2BIG) {
      Ok = false;
      break;
    }
  }
  iconv_close(Cd);
  return Ok;
}

}  // namespace

// Empty both for a pass-through set and for an id not in the table; either way the text passes
// unchanged.
std::string IconvNameById(unsigned ACharSetId) {
  for (const TCharSetName& C : CharSets)
    if (C.Id == ACharSetId) return C.Iconv;
  return {};
}

// Every id not listed, known single-byte sets and unknown ids alike, counts as 1.
unsigned MaxBytesPerChar(unsigned ACharSetId) {
  switch (ACharSetId) {
    case 3:  // UNICODE_FSS
      return 3;
    case 4:   // UTF8
    case 69:  // GB18030
      return 4;
    case 5:   // SJIS_0208
    case 6:   // EUCJ_0208
    case 44:  // KSC_5601
    case 56:  // BIG_5
    case 57:  // GB_2312
    case 67:  // GBK
    case 68:  // CP943C
      return 2;
    default:
      return 1;
  }
}

// Blanks around the name are dropped before the SameText comparison, so " WIN1251" gives "CP1251".
std::string IconvNameByName(const std::string& AFirebirdName) {
  std::string Name = Trim(AFirebirdName);
  for (const TCharSetName& C : CharSets)
    if (SameText(C.Firebird, Name)) return C.Iconv;
  return {};
}

std::string ToUtf8(const std::string& AText, const std::string& AIconvFrom, const char* AWhat) {
  if (AIconvFrom.empty() || AText.empty()) return AText;
  std::string Result;
  if (!Convert(AText, AIconvFrom, "UTF-8", Result))
    throw EFbError(Format("Cannot convert %s from %s to UTF-8", AWhat, AIconvFrom));
  return Result;
}

// Empty text returns at once without opening iconv; AWhat only names the text in the error
// message.
std::string FromUtf8(const std::string& AText, const std::string& AIconvTo, const char* AWhat) {
  if (AIconvTo.empty() || AText.empty()) return AText;
  std::string Result;
  if (!Convert(AText, "UTF-8", AIconvTo, Result))
    throw EFbError(
        Format("Cannot convert %s to %s: it holds a character that %s does not have (or is not "
               "valid UTF-8)",
               AWhat, AIconvTo, AIconvTo));
  return Result;
}

std::string ToUtf8Lenient(const std::string& AText, const std::string& AIconvFrom) {
  if (AIconvFrom.empty() || AText.empty()) return AText;
  std::string Result;
  // On failure the partly converted Result is discarded and the original bytes are returned.
  return Convert(AText, AIconvFrom, "UTF-8", Result) ? Result : AText;
}

}  // namespace fb
}  // namespace kovira
