// The PRRO fiscal register: sets up the signature library with the device's key, shows the key's validity
// in the worker status, and exchanges signed commands and documents with the fiscal server on the API's
// connection threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "dunvel/devices/deviceworkers.h"
#include "dunvel/devices/eusignloader.h"
#include "framework/base/mutex.h"
#include "framework/base/strutils.h"
#include "framework/platform/httpclient.h"

namespace kovira::dunvel {

// Process-wide state shared by every PRRO device. The library holds one certificate store setting and
// one private key for the whole process: the device set up last provides the key every device signs
// with, and any device's stop drops it for all.
//
// Every call into the signature library (and into its binding) is made while holding LibLock
// (eusignloader.h); it is never held during an HTTP exchange.
// True once EUInitialize has succeeded in this process.
extern bool LibInitialised GUARDED_BY(LibLock);

// The unit's end: finalises the library when it was initialised and unloads it. Runs by itself at the end
// of the process, after the device threads are gone; tests call it to begin the next case afresh.
void FinalizePrroUnit() EXCLUDES(LibLock);

class TPrroWorkerThread : public TPrroDevice {
 public:
  // Reads the device's properties (they never change while the process runs) and prepares the HTTP
  // client; the set-up itself runs on the device thread.
  TPrroWorkerThread(const TDeviceConfig& ADeviceConfig, TDunvelAppContext& AContext);
  ~TPrroWorkerThread() override;

  // Both count one event, never throw, and answer every failure as an error reply. Exchanges of one
  // device run one at a time, in the order they came (they share its HTTP client and status texts);
  // different devices exchange in parallel, and only their signing is serialised (LibLock). A request that
  // waited longer than timeout_ms for its turn, or whose client has gone by then, is neither signed nor
  // sent: it is answered 503 and logged.
  //
  // A query is sent again after a failed attempt, as http_retries allows. A document goes out again only
  // after an attempt that surely did not reach the fiscal server (no connection was made), and only while
  // its client still waits (503 and a log line otherwise); once it may have arrived, every failure's
  // answer says that the server may have registered it, so that the till asks (cmd/Check,
  // cmd/Documents) before sending it again.
  TPrroResponse RunFiscalCommand(const std::string& ACommand, int64_t AFiscalNumber, int64_t ADocumentNumber,
                                 const TClientWaiting& AClientWaiting = {}) override;
  TPrroResponse PostDocument(const std::string& ABase64Document,
                             const TClientWaiting& AClientWaiting = {}) override;

  // What a request is to the fiscal server: a query only reads its state, a document is registered.
  enum class TRequestKind { Query, Document };

  // Also refuses new exchanges and further attempts, and ends the pauses between attempts, so that a stop
  // is not held up by a fiscal server's time-outs and retries. An attempt already under way may be
  // registering a document: its answer belongs to the till that sent it, so the device's thread gives it
  // kStopGraceMs to come before cutting it off, and ends only once no exchange runs any more. The grace
  // stays well inside the API's own 5 s wait for its requests at a stop, so the request is answered.
  void Terminate() override;
  static constexpr int kStopGraceMs = 3000;

  // The command's JSON text in the spaced form; throws std::runtime_error("Unknown command: ...") for a
  // name that is none of the seven (compared without regard to case).
  static std::string BuildCommand(const std::string& ACommand, int64_t AFiscalNumber,
                                  int64_t ADocumentNumber);
  // The Ukrainian text of a library error code: short text, ". " and explanation; empty for unknown codes.
  static std::string ErrorText(int32_t ACode);
  // The error reply {"result":"Error","message":...,"status_code":...} with ACode; logged at WARN.
  TPrroResponse MakeErrorResponse(const std::string& AMessage, int32_t ACode) const;
  // The document reply of a fiscal server's reply text, or an error reply with the same code.
  TPrroResponse ParseDocResponse(const std::string& AReplyText, int32_t ACode) const;
  // The answer to a reply that ended the exchange (a 2xx or a client error, never a 5xx): its body
  // inflated when its Content-Encoding says gzip (to 16 MiB at most) and read as CR LF lines, then passed
  // on (a 200 with a JSON content type, when the text is one JSON value in UTF-8), read as a document (any
  // other 200) or made an error reply with the reply's code that quotes kQuotedReplyBytes of it at most. A
  // body that does not inflate answers 500 and shows "Decompression Error" in the status. When a document got
  // a 2xx that cannot be read, the answer says the server may have registered it. Throws only for a failure
  // of the process (out of memory), never for what the reply holds.
  TPrroResponse DecodeReply(const THttpClientReply& AReply, TRequestKind AKind = TRequestKind::Query);
  // What a reply's body may be, as it came and as it inflates; a reply that would be longer ends its
  // attempt, or is refused as a decompression error, and is never held whole.
  static constexpr std::size_t kMaxReplyBytes = 16u << 20;
  // What an error answer quotes of a reply's text (and of a status line's reason text) at most; the rest
  // is told as "...(+N bytes)", so that neither the answer nor what it takes to make it grows with the
  // reply.
  static constexpr std::size_t kQuotedReplyBytes = 4096;
  // What an answer's message adds when the fiscal server may hold the document.
  static constexpr const char* kMayBeRegistered =
      "; the fiscal server may have registered the document: ask cmd/Check and cmd/Documents before sending "
      "it again";

  // Where commands and documents go: "http://<fiscal_host>:<fiscal_port>/fs".
  const std::string& ServerUrl() const { return FServerUrl; }

 protected:
  void InitializeDevice() override;
  void ProcessDevice() override;
  void FinalizeDevice() override;
  // Replaces the non-empty texts and publishes "<key status> <remote status>" with status OK.
  void UpdateStatus(const std::string& AKeyStatus, const std::string& ARemoteStatus) EXCLUDES(FStatusLock);

 private:
  // The key status of the key just read, and the end of its validity as the log shows it.
  std::string WorkOutKeyStatus(const TEUSignInterface& AEU, std::string& AExpiryText) REQUIRES(LibLock);
  // The document reply of a reply text; throws TUnreadableReply (prroexchange.cpp) when it holds none.
  TPrroResponse DocumentReply(std::string AReplyText, int32_t ACode) const;
  // Refuses an exchange on a device whose set-up has not completed; null when it may go on.
  std::unique_ptr<TPrroResponse> RefuseWhenNotReady() const;
  // One whole exchange once the request's turn has come, under the device's exchange lock. AWhat names
  // the request in log lines ("document 17", "command ServerState").
  TPrroResponse Exchange(TRequestKind AKind, const std::string& ARequest, const std::string& AWhat,
                         const TClientWaiting& AClientWaiting) EXCLUDES(FExchangeLock, FCancelLock);
  // AClientWaiting is asked before a document is sent again.
  TPrroResponse SendRequest(TRequestKind AKind, const std::string& ARequest, const std::string& AWhat,
                            const TClientWaiting& AClientWaiting) REQUIRES(FExchangeLock);
  // The answer to an exchange that a stop ended or kept from starting.
  TPrroResponse CancelledResponse(bool AMayBeRegistered);
  std::string SignData(const std::string& ARequest) EXCLUDES(LibLock);
  // Waits the pause between two attempts; false when the device is stopping.
  bool WaitBeforeRetry();

  // Settings, fixed by the constructor.
  const std::string FProxyAddress;
  const int32_t FProxyPort;
  const std::string FProxyUser;
  const std::string FProxyPass;
  const std::string FKeyPath;  // after the path rule
  const std::string FKeyPassword;
  const std::string FLibPath;    // a prefix: the library's file name is appended as it stands
  const std::string FCertsPath;  // after the path rule
  const int32_t FTimeoutMs;
  const int32_t FHttpRetries;
  const int32_t FHttpRetryDelayMs;
  const std::string FServerUrl;

  // Set by the set-up once the library is bound; read by exchanges on connection threads.
  std::atomic<const TEUSignInterface*> FEU{nullptr};
  // Set once the set-up has completed: the library holds this device's key and store.
  std::atomic<bool> FReady{false};

  TMutex FExchangeLock ACQUIRED_BEFORE(LibLock, FStatusLock);
  std::unique_ptr<THttpClient> FHttp PT_GUARDED_BY(FExchangeLock);

  TMutex FStatusLock;
  std::string FKeyStatus GUARDED_BY(FStatusLock);
  std::string FRemoteStatus GUARDED_BY(FStatusLock);
  TDateTime FKeyExpiry GUARDED_BY(LibLock){};  // the epoch until the certificate's end was read

  // Set by Terminate: no exchange or attempt begins any more, and waits between attempts wake.
  std::atomic<bool> FCancel{false};
  // Set once the stop's grace has passed: the attempt under way ends.
  std::atomic<bool> FAbort{false};
  TMutex FCancelLock;
  TCondVar FCancelWake;                         // also wakes the requests waiting for their turn
  int FExchanging GUARDED_BY(FCancelLock) = 0;  // exchanges that began and have not ended (one at most)
  // The requests waiting for their turn, by ticket, in the order they came.
  std::deque<uint64_t> FWaiting GUARDED_BY(FCancelLock);
  uint64_t FNextTicket GUARDED_BY(FCancelLock) = 0;
};

}  // namespace kovira::dunvel
