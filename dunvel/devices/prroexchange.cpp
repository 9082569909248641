// The PRRO worker's fiscal exchange: a command or document in code page 1251, signed with the device's key,
// compressed, posted to the fiscal server with retries, and its reply turned into the API's answer.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "dunvel/devices/deviceprro.h"
#include "framework/base64.h"
#include "framework/logger.h"
#include "framework/platform/codepage.h"

namespace kovira::dunvel {

namespace {

// A compressed reply that does not inflate.
class TDecompressionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A reply that came whole but cannot be read.
class TUnreadableReply : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A JSON object in the writer's spaced form: "{ ", members joined by ", ", " : " between name and value,
// " }"; "{}" when empty. Names and texts are escaped as JSON requires ("/" stays as it is).
class TSpacedObject {
 public:
  TSpacedObject& String(const std::string& AName, const std::string& AValue) {
    Name(AName);
    // Room for a document's text, which may be megabytes and at most doubles once escaped (the only
    // control characters it keeps are line ends and tabs), so that it is not copied again as it grows.
    FText.reserve(FText.size() + 2 * AValue.size() + 8);
    FText.append(1, '"');
    AppendJsonEscaped(FText, AValue);
    FText.append(1, '"');
    return *this;
  }
  TSpacedObject& Raw(const std::string& AName, const std::string& AValue) {
    Name(AName);
    FText.append(AValue);
    return *this;
  }
  // The object's text; the object is left empty.
  std::string Take() {
    FText += FText.empty() ? "{}" : " }";
    return std::move(FText);
  }

 private:
  void Name(const std::string& AName) {
    FText.append(FText.empty() ? "{ \"" : ", \"").append(JsonEscape(AName)).append("\" : ");
  }
  std::string FText;
};

std::string CommandTime(std::time_t ATime) {
  std::tm local{};
  localtime_r(&ATime, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

std::string Compress(const std::string& AData) {
  uLongf size = compressBound(static_cast<uLong>(AData.size()));
  std::string out(size, '\0');
  int result =
      compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(AData.data()),
                static_cast<uLong>(AData.size()), Z_DEFAULT_COMPRESSION);
  if (result != Z_OK) throw std::runtime_error(std::string("Compression failed: ") + zError(result));
  out.resize(size);
  return out;
}

// The reply text, made as the body's bytes come: its lines, each followed by CR LF (a line ends at CR LF, LF
// or CR; a byte order mark at the start is dropped), or, when the body holds no line at all, the status
// line's reason text followed by CR LF. Keeps the text's first AKeep bytes and counts the rest, so that a
// reply quoted in part never takes more memory than that part.
class TReplyText {
 public:
  explicit TReplyText(std::size_t AKeep) : FKeep(AKeep) {}

  void Add(const char* AData, std::size_t ASize) {
    std::size_t pos = 0;
    while (FMarkBytes >= 0 && pos < ASize) {
      if (AData[pos] == kMark[FMarkBytes]) {
        ++pos;
        if (++FMarkBytes == 3) FMarkBytes = -1;  // the whole mark, dropped
      } else {
        EndMark();
      }
    }
    Lines(AData + pos, ASize - pos);
  }
  void Finish(const std::string& AReasonText) {
    EndMark();
    if (FInLine) Put("\r\n", 2);
    if (FLength == 0) {
      Put(AReasonText.data(), AReasonText.size());
      Put("\r\n", 2);
    }
  }

  // The first AKeep bytes of the text, or all of it when shorter; the caller takes them over.
  std::string TakeKept() { return std::move(FText); }
  uint64_t Length() const { return FLength; }  // of the whole text

 private:
  static constexpr char kMark[] = "\xEF\xBB\xBF";

  // The start holds no byte order mark, or only the beginning of one: those bytes are text.
  void EndMark() {
    if (FMarkBytes < 0) return;
    const int matched = FMarkBytes;
    FMarkBytes = -1;
    Lines(kMark, static_cast<std::size_t>(matched));
  }
  void Lines(const char* AData, std::size_t ASize) {
    std::size_t pos = 0;
    while (pos < ASize) {
      if (FAfterCR) {
        FAfterCR = false;
        if (AData[pos] == '\n') {  // the rest of a CR LF that came in two pieces
          ++pos;
          continue;
        }
      }
      const char* end =
          std::find_if(AData + pos, AData + ASize, [](char C) { return C == '\r' || C == '\n'; });
      const std::size_t length = static_cast<std::size_t>(end - (AData + pos));
      if (length > 0) {
        Put(AData + pos, length);
        FInLine = true;
      }
      pos += length;
      if (pos == ASize) break;
      Put("\r\n", 2);
      FInLine = false;
      FAfterCR = AData[pos] == '\r';
      ++pos;
    }
  }
  void Put(const char* AData, std::size_t ASize) {
    FLength += ASize;
    if (FText.size() < FKeep) FText.append(AData, std::min(ASize, FKeep - FText.size()));
  }

  const std::size_t FKeep;
  std::string FText;
  uint64_t FLength = 0;
  int FMarkBytes = 0;  // bytes of a byte order mark matched at the start; -1 once past it
  bool FInLine = false;
  bool FAfterCR = false;
};

// Inflates a gzip reply into AText, header fields (file name, comment, extra data) and trailer check
// included; members that follow one another are read in turn. Holds no more than one piece of the inflated
// data at a time, whatever AText keeps of it.
void Gunzip(const std::string& AData, TReplyText& AText) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw TDecompressionError("cannot start inflating");
  struct TEnd {
    z_stream& Stream;
    ~TEnd() { inflateEnd(&Stream); }
  } end{stream};
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(AData.data()));
  stream.avail_in = static_cast<uInt>(AData.size());
  std::size_t inflated = 0;
  char buffer[16384];
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    int result = inflate(&stream, Z_NO_FLUSH);
    const std::size_t piece = sizeof buffer - stream.avail_out;
    inflated += piece;
    if (inflated > TPrroWorkerThread::kMaxReplyBytes)
      throw TDecompressionError("reply inflates to more than " +
                                std::to_string(TPrroWorkerThread::kMaxReplyBytes) + " bytes");
    AText.Add(buffer, piece);
    if (result == Z_STREAM_END) {
      // Another member follows only when its magic bytes do; anything else behind a member is not read.
      if (stream.avail_in < 2 || stream.next_in[0] != 0x1F || stream.next_in[1] != 0x8B) return;
      inflateReset(&stream);
      continue;
    }
    if (result == Z_BUF_ERROR && stream.avail_in == 0)
      throw TDecompressionError("unexpected end of compressed data");
    if (result != Z_OK && result != Z_BUF_ERROR)
      throw TDecompressionError(stream.msg != nullptr ? stream.msg : zError(result));
  }
}

// The text between the first AOpen and the first AClose of AText; empty when AClose is missing or comes
// first. Nothing (false) when AOpen is missing.
bool TextBetween(const std::string& AText, const std::string& AOpen, const std::string& AClose,
                 std::string& AValue) {
  auto open = AText.find(AOpen);
  if (open == std::string::npos) return false;
  auto start = open + AOpen.size();
  auto close = AText.find(AClose);
  AValue = close == std::string::npos || close < start ? std::string() : AText.substr(start, close - start);
  return true;
}

}  // namespace

std::string TPrroWorkerThread::BuildCommand(const std::string& ACommand, int64_t AFiscalNumber,
                                            int64_t ADocumentNumber) {
  const std::string fn = std::to_string(AFiscalNumber);
  const std::string docid = std::to_string(ADocumentNumber);
  TSpacedObject command;
  command.String("Command", ACommand);
  if (SameText(ACommand, "ServerState")) {
  } else if (SameText(ACommand, "TransactionsRegistrarState") || SameText(ACommand, "LastShiftTotals")) {
    command.String("NumFiscal", fn);
  } else if (SameText(ACommand, "Check")) {
    command.String("RegistrarNumFiscal", fn).String("NumFiscal", docid).Raw("Original", "true");
  } else if (SameText(ACommand, "Documents")) {
    command.String("NumFiscal", fn).String("OpenShiftFiscalNum", docid);
  } else if (SameText(ACommand, "Shifts")) {
    std::time_t from = std::time(nullptr) - 3 * 24 * 60 * 60;
    command.String("NumFiscal", fn)
        .String("From", CommandTime(from))
        .String("To", CommandTime(std::time(nullptr)));
  } else if (SameText(ACommand, "ZRep")) {
    command.String("RegistrarNumFiscal", fn).String("NumFiscal", docid).String("Original", "true");
  } else {
    throw std::runtime_error("Unknown command: " + ACommand);
  }
  return command.Take();
}

TPrroResponse TPrroWorkerThread::RunFiscalCommand(const std::string& ACommand, int64_t AFiscalNumber,
                                                  int64_t ADocumentNumber,
                                                  const TClientWaiting& AClientWaiting) {
  AddEvents(1);
  try {
    std::string request = Utf8ToCp1251(BuildCommand(ACommand, AFiscalNumber, ADocumentNumber));
    if (auto refusal = RefuseWhenNotReady()) return *refusal;
    return Exchange(TRequestKind::Query, request, "command " + LogInput(ACommand), AClientWaiting);
  } catch (const std::exception& e) {
    return MakeErrorResponse(e.what(), 500);
  }
}

TPrroResponse TPrroWorkerThread::PostDocument(const std::string& ABase64Document,
                                              const TClientWaiting& AClientWaiting) {
  AddEvents(1);
  try {
    std::string document = Base64Decode(ABase64Document);
    std::string orderNumber;
    std::string what = "a document without an order number";
    if (TextBetween(document, "<ORDERNUM>", "</ORDERNUM>", orderNumber)) {
      what = "document " + LogInput(orderNumber);
      FLogger->LogFmt(llInfo, "Posting document %s via device %s", LogInput(orderNumber), Name);
    }
    std::string request = Utf8ToCp1251(document);
    if (auto refusal = RefuseWhenNotReady()) return *refusal;
    return Exchange(TRequestKind::Document, request, what, AClientWaiting);
  } catch (const std::exception& e) {
    return MakeErrorResponse(e.what(), 500);
  }
}

std::unique_ptr<TPrroResponse> TPrroWorkerThread::RefuseWhenNotReady() const {
  if (FReady.load(std::memory_order_acquire)) return nullptr;
  // Without a completed set-up the library has no key of this device (or none at all): nothing is signed,
  // and the failure the status shows stays there.
  return std::make_unique<TPrroResponse>(MakeErrorResponse(
      Format("PRRO device %s cannot sign: its set-up has not completed (see its status)", Name), 500));
}

TPrroResponse TPrroWorkerThread::Exchange(TRequestKind AKind, const std::string& ARequest,
                                          const std::string& AWhat, const TClientWaiting& AClientWaiting) {
  // A till gives up on a request after a while and may send it again: what waited longer than one
  // attempt's time-out for the requests before it is no longer wanted, and a document sent that late
  // could be registered beside the copy the till sent again.
  const int waitLimitMs = FTimeoutMs > 0 ? FTimeoutMs : 30000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitLimitMs);
  enum { tnMine, tnStopping, tnTooLate } turn;
  {
    TMutexLock cancel(FCancelLock);
    const uint64_t ticket = FNextTicket++;
    FWaiting.push_back(ticket);
    const bool mine = FCancelWake.WaitUntil(FCancelLock, deadline, [&] {
      FCancelLock.AssertHeld();
      return FCancel.load(std::memory_order_acquire) || (FExchanging == 0 && FWaiting.front() == ticket);
    });
    FWaiting.erase(std::find(FWaiting.begin(), FWaiting.end(), ticket));
    // Exchanges that waited for this device while it was being stopped do not begin.
    turn = FCancel.load(std::memory_order_acquire) ? tnStopping : mine ? tnMine : tnTooLate;
    if (turn == tnMine) ++FExchanging;
  }
  if (turn != tnMine) {
    FCancelWake.NotifyAll();  // the request behind this one may be first in line now
    if (turn == tnStopping) return CancelledResponse(false);
    FLogger->LogFmt(llWarn, "Device %s did not send %s: it waited more than %d ms for its turn", Name, AWhat,
                    waitLimitMs);
    return MakeErrorResponse(
        Format("Device %s is busy: the request waited more than %d ms for its turn and was not sent", Name,
               waitLimitMs),
        503);
  }
  // A stop waits for this exchange to end, up to its grace, before it cuts the attempt under way off.
  struct TEnd {
    TPrroWorkerThread& Self;
    ~TEnd() {
      {
        TMutexLock cancel(Self.FCancelLock);
        --Self.FExchanging;
      }
      Self.FCancelWake.NotifyAll();
    }
  } end{*this};
  const auto clientWaits = [&] { return !AClientWaiting || AClientWaiting(); };
  if (!clientWaits()) {
    FLogger->LogFmt(llWarn,
                    "Device %s did not send %s: its client went away while it waited for its turn, so it "
                    "was neither signed nor sent",
                    Name, AWhat);
    return MakeErrorResponse("The client went away before the request's turn came; it was not sent", 503);
  }
  TPrroResponse answer;
  {
    TMutexLock guard(FExchangeLock);
    answer = SendRequest(AKind, ARequest, AWhat, clientWaits);
  }
  // Once handed to the fiscal server a request is carried through whatever its client does: a document
  // may be registered now although nobody hears of it, so the log keeps the answer.
  if (!clientWaits())
    FLogger->LogFmt(llWarn, "Device %s: the client of %s went away before its answer, which was %d: %s", Name,
                    AWhat, static_cast<int>(answer.StatusCode), LogInput(answer.Body));
  return answer;
}

TPrroResponse TPrroWorkerThread::CancelledResponse(bool AMayBeRegistered) {
  UpdateStatus("", "Connection Error");
  return MakeErrorResponse(
      std::string("Request cancelled: the service is stopping") + (AMayBeRegistered ? kMayBeRegistered : ""),
      503);
}

std::string TPrroWorkerThread::SignData(const std::string& ARequest) {
  const TEUSignInterface* eu = FEU.load(std::memory_order_acquire);
  if (eu == nullptr) throw std::runtime_error("EUSignCP library is not loaded");
  if (ARequest.size() > std::numeric_limits<uint32_t>::max())
    throw std::runtime_error("Request too large to sign");
  std::string signedText;
  {
    TMutexLock guard(LibLock);
    char* text = nullptr;
    int32_t result = eu->EUSignDataInternal(1, reinterpret_cast<const uint8_t*>(ARequest.data()),
                                            static_cast<uint32_t>(ARequest.size()), &text, nullptr, nullptr);
    if (result != 0) {
      const char* description = eu->EUGetErrorDesc(result);
      // The library describes its errors in code page 1251; the reply and the log are UTF-8.
      throw std::runtime_error("Failed to sign data. Error: " +
                               (description != nullptr ? Cp1251ToUtf8(description) : std::string()));
    }
    if (text == nullptr || *text == '\0')
      throw std::runtime_error("EUSign library returned success but provided no signature data.");
    // The text is the library's: copied while the lock keeps the next call from replacing it.
    signedText = text;
  }
  return Base64Decode(signedText);
}

bool TPrroWorkerThread::WaitBeforeRetry() {
  TMutexLock guard(FCancelLock);
  FCancelWake.WaitFor(FCancelLock, std::chrono::milliseconds(FHttpRetryDelayMs > 0 ? FHttpRetryDelayMs : 0),
                      [this] { return FCancel.load(std::memory_order_acquire); });
  return !FCancel.load(std::memory_order_acquire);
}

TPrroResponse TPrroWorkerThread::SendRequest(TRequestKind AKind, const std::string& ARequest,
                                             const std::string& AWhat, const TClientWaiting& AClientWaiting) {
  const bool document = AKind == TRequestKind::Document;
  // Some attempt may have reached the fiscal server: from then on a document is not sent again, and every
  // failure's answer says it may be registered.
  bool mayHaveArrived = false;
  const auto note = [&](const std::string& AMessage) {
    return document && mayHaveArrived ? AMessage + kMayBeRegistered : AMessage;
  };
  try {
    const std::string body = Compress(SignData(ARequest));
    const std::string url = FServerUrl + (document ? "/doc" : "/cmd");
    const std::vector<std::string> headers = {"Content-Encoding: gzip"};
    // A kept-alive connection found dead is retried by the HTTP library itself, unseen here.
    const TConnectionUse connection = document ? TConnectionUse::Fresh : TConnectionUse::Reuse;

    THttpClientReply reply;
    bool answered = false;
    bool attempted = false;
    for (int64_t attempt = 1; attempt <= static_cast<int64_t>(FHttpRetries) + 1; ++attempt) {
      // A document goes out again only after attempts that never reached the server; sent for a till that
      // gave up meanwhile, it could be registered beside the copy that till sends again.
      if (document && attempt > 1 && !AClientWaiting()) {
        FLogger->LogFmt(llWarn,
                        "Device %s did not send %s again: its client went away, and no attempt reached the "
                        "fiscal server",
                        Name, AWhat);
        return MakeErrorResponse("The client went away before the document was sent again; it was not sent",
                                 503);
      }
      UpdateStatus("", "Sending...");
      reply = FHttp->Post(url, headers, "application/octet-stream", body, &FAbort, connection);
      attempted = true;
      mayHaveArrived = mayHaveArrived || reply.Sent;
      if (reply.Cancelled) break;
      // A document that may have reached the server is not sent again.
      const bool again = !(document && reply.Sent);
      const auto warn = [&](const std::string& AFailure) {
        if (again)
          FLogger->LogFmt(llWarn, "Request for device %s failed with %s. Retrying (%d/%d)...", Name, AFailure,
                          static_cast<int>(attempt), static_cast<int>(FHttpRetries));
        else
          FLogger->LogFmt(llWarn,
                          "Request for device %s failed with %s. Not sent again: the fiscal server may have "
                          "registered the document.",
                          Name, AFailure);
      };
      if (reply.Replied) {
        int code = reply.StatusCode;
        if (code >= 200 && code <= 299) {
          UpdateStatus("", "OK");
          answered = true;
          break;
        }
        if (code < 500 || code > 599) {
          UpdateStatus("", "Client Error: " + std::to_string(code));
          answered = true;
          break;
        }
        UpdateStatus("", "Server Error: " + std::to_string(code));
        warn("server error " + std::to_string(code));
      } else {
        UpdateStatus("", "Connection Error");
        warn("socket error: " + LogInput(reply.Error));
      }
      if (!again) break;
      if (attempt <= FHttpRetries && !WaitBeforeRetry()) {
        reply.Cancelled = true;
        break;
      }
    }

    if (reply.Cancelled) return CancelledResponse(document && mayHaveArrived);
    if (!answered) {
      if (!reply.Replied && reply.TimedOut) {
        UpdateStatus("", "Timeout");
        return MakeErrorResponse(note("Request Timeout after all retries"), 504);
      }
      UpdateStatus("", "Connection Error");
      std::string reason = reply.Error;
      if (!attempted)
        reason = "no attempt made (http_retries is below 0)";
      else if (reply.Replied)
        reason = ShortQuote(reply.ReasonText, kQuotedReplyBytes, reply.ReasonText.size());
      return MakeErrorResponse(note("Socket Error after all retries: " + reason), 500);
    }

    return DecodeReply(reply, AKind);
  } catch (const std::exception& e) {
    UpdateStatus("", "Internal Error");
    return MakeErrorResponse(note(e.what()), 500);
  }
}

TPrroResponse TPrroWorkerThread::DecodeReply(const THttpClientReply& AReply, TRequestKind AKind) {
  // A 2xx tells that the server took the request; when its body cannot be read, a document may well be
  // registered. Other codes are the server's refusal, passed on in its own words.
  const bool taken = AReply.StatusCode >= 200 && AReply.StatusCode <= 299;
  const auto note = [&](const std::string& AMessage) {
    return AKind == TRequestKind::Document && taken ? AMessage + kMayBeRegistered : AMessage;
  };
  try {
    FLogger->LogFmt(llInfo, "Device %s received response code: %d", Name, AReply.StatusCode);
    // A 200 is passed on or read as a document, whole; any other reply is quoted to the till, in part.
    const bool whole = AReply.StatusCode == 200;
    TReplyText reading(whole ? std::numeric_limits<std::size_t>::max() : kQuotedReplyBytes + 1);
    if (SameText(Trim(AReply.Header("Content-Encoding")), "gzip"))
      Gunzip(AReply.Body, reading);
    else
      reading.Add(AReply.Body.data(), AReply.Body.size());
    reading.Finish(AReply.ReasonText);
    const uint64_t length = reading.Length();
    std::string text = reading.TakeKept();
    if (whole) {
      if (AReply.Header("Content-Type").find("application/json") != std::string::npos) {
        // Passed on as the till's JSON answer: it must be one JSON value, its texts in UTF-8. The reader
        // takes a NUL byte for the end of its input and would leave whatever follows unread; JSON text
        // never holds one.
        if (text.find('\0') != std::string::npos || !nlohmann::json::accept(text))
          throw TUnreadableReply("Could not parse JSON from response");
        return {std::move(text), 200};
      }
      return DocumentReply(std::move(text), 200);
    }
    return MakeErrorResponse(note(ShortQuote(text, kQuotedReplyBytes, length)), AReply.StatusCode);
  } catch (const TDecompressionError& e) {
    UpdateStatus("", "Decompression Error");
    return MakeErrorResponse(note(std::string("Decompression error: ") + e.what()), 500);
  } catch (const TUnreadableReply& e) {
    return MakeErrorResponse(note(e.what()), AReply.StatusCode);
  }
}

TPrroResponse TPrroWorkerThread::MakeErrorResponse(const std::string& AMessage, int32_t ACode) const {
  // The message may carry the fiscal server's reply: one log line all the same.
  FLogger->LogFmt(llWarn, "Generating error response for %s: %d - %s", Name, static_cast<int>(ACode),
                  LogInput(AMessage));
  TSpacedObject reply;
  reply.String("result", "Error").String("message", AMessage).Raw("status_code", std::to_string(ACode));
  return {reply.Take(), ACode};
}

TPrroResponse TPrroWorkerThread::ParseDocResponse(const std::string& AReplyText, int32_t ACode) const {
  try {
    return DocumentReply(AReplyText, ACode);
  } catch (const std::exception& e) {
    return MakeErrorResponse(e.what(), ACode);
  }
}

TPrroResponse TPrroWorkerThread::DocumentReply(std::string AReplyText, int32_t ACode) const {
  // Cleaned and cut down to the document in place: a reply read whole may be megabytes.
  std::string& xml = AReplyText;
  xml.erase(std::remove_if(
                xml.begin(), xml.end(),
                [](unsigned char C) { return !(C == 9 || C == 10 || C == 13 || (C >= 32 && C <= 126)); }),
            xml.end());

  std::string closingTag;
  for (const auto& [open, close] : {std::pair{"<TICKET", "</TICKET>"}, std::pair{"<ZREP", "</ZREP>"},
                                    std::pair{"<RECEIPT", "</RECEIPT>"}, std::pair{"<CHECK", "</CHECK>"}}) {
    if (xml.find(open) != std::string::npos) {
      closingTag = close;
      break;
    }
  }
  auto xmlStart = xml.find("<?xml");
  auto closing = closingTag.empty() ? std::string::npos : xml.find(closingTag);
  if (xmlStart == std::string::npos || closing == std::string::npos)
    throw TUnreadableReply("Could not parse XML ticket from response");
  if (closing < xmlStart) {
    xml.clear();
  } else {
    xml.erase(closing + closingTag.size());
    xml.erase(0, xmlStart);
  }

  TSpacedObject reply;
  std::string taxNumber;
  if (TextBetween(xml, "<ORDERTAXNUM>", "</ORDERTAXNUM>", taxNumber)) {
    FLogger->LogFmt(llInfo, "Received document with tax number %s from device %s", LogInput(taxNumber), Name);
    reply.String("ordertaxnum", taxNumber);
  } else {
    reply.Raw("ordertaxnum", "null");
  }
  reply.String("result", "OK").String("message", xml);
  return {reply.Take(), ACode};
}

}  // namespace kovira::dunvel
