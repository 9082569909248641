// HTTP client stand-in: one object per peer it talks to, one exchange at a time, over libcurl.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kovira {

struct THttpClientReply {
  // True when a complete reply arrived; the fields below Error are set only then.
  bool Replied = false;
  // No complete reply within the time-out. A name lookup still under way then is no time-out but a name
  // not resolved (Error says it timed out).
  bool TimedOut = false;
  bool Cancelled = false;  // the caller's cancel flag ended the exchange
  // The request may have reached the server: a connection to it was made (or a kept-alive one taken) and
  // the request began to go out. False only when the exchange ended before that, the server's name not
  // resolved, the connection refused or not made within the time-out, the proxy refusing the tunnel, or
  // the caller cancelling meanwhile: the server then has surely seen nothing of it.
  bool Sent = false;
  std::string Error;  // why no reply arrived, in words
  int StatusCode = 0;
  std::string ReasonText;                // the words behind the code in the status line
  std::vector<std::string> HeaderLines;  // of the final reply, without the status line and line ends
  std::string Body;                      // as it came, not decoded

  // The rest of the first header line whose name (before the first ":") equals AName without regard to
  // case; empty when none. Blanks around the value are kept.
  std::string Header(const std::string& AName) const;
};

// How one request may use a connection.
enum class TConnectionUse {
  // A connection kept alive from an earlier exchange with the same server may carry it. When such a
  // connection turns out closed before a byte of the reply came, libcurl sends the request once more on a
  // new connection by itself: harmless for a query, a second copy for a request the server may have taken.
  Reuse,
  // A connection of its own, opened for this request: each call sends it once at most.
  Fresh,
};

class THttpClient {
 public:
  THttpClient();
  ~THttpClient();
  THttpClient(const THttpClient&) = delete;
  THttpClient& operator=(const THttpClient&) = delete;

  // Limit of a whole exchange (looking the name up, connecting, sending, waiting, receiving); 0 or less
  // keeps 30 s, since an exchange without a limit could hold its caller for ever.
  void SetTimeout(int AMilliseconds);
  // Sends every exchange through a SOCKS5 proxy that resolves the server's name itself; AUser and
  // APassword are given to it when AUser is not empty.
  void SetSocks5Proxy(const std::string& AHost, int APort, const std::string& AUser,
                      const std::string& APassword);
  // A reply body beyond this many bytes ends the exchange without a reply, and so do header lines beyond
  // 256 KiB (interim replies and the trailers of a chunked body counted in).
  void SetMaxReplyBytes(std::size_t ABytes) { FMaxReplyBytes = ABytes; }

  // POSTs ABody with AContentType and the extra header lines AHeaders ("Name: value"). ACancel, when
  // given, is polled during the exchange, name lookup included (at least every second); once it is true
  // the exchange ends.
  // Never throws for a failed exchange: the reply says what happened.
  THttpClientReply Post(const std::string& AUrl, const std::vector<std::string>& AHeaders,
                        const std::string& AContentType, const std::string& ABody,
                        const std::atomic<bool>* ACancel = nullptr,
                        TConnectionUse AConnection = TConnectionUse::Reuse);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
  int FTimeoutMs = 30000;
  std::string FProxyHost;
  int FProxyPort = 0;
  std::string FProxyUser;
  std::string FProxyPassword;
  std::size_t FMaxReplyBytes = 16u << 20;
};

}  // namespace kovira
