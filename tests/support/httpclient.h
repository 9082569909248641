// A small HTTP client for the test suites: libcurl for well-formed exchanges, a raw socket for the rest.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kovira::test {

using THeaderList = std::vector<std::pair<std::string, std::string>>;

struct THttpClientResult {
  long Status = 0;  // 0 when no reply arrived (see Error)
  std::string Body;
  THeaderList Headers;  // of the final reply, names as sent by the server
  std::string ContentType;
  std::string Error;  // libcurl's message when the exchange failed, else empty

  // Header value by name without regard to case; empty when absent.
  std::string Header(const std::string& AName) const;
};

struct TMultipartFile {
  std::string FieldName;
  std::string FileName;
  std::string ContentType;  // empty lets libcurl choose
  std::string Data;
};

// Time limits of one exchange, in milliseconds.
struct THttpClientTimeouts {
  long ConnectMs = 5000;
  long TotalMs = 30000;
};

THttpClientResult Get(const std::string& AUrl, const THeaderList& AHeaders = {},
                      const THttpClientTimeouts& ATimeouts = {});
// Sends AMethod exactly as given ("get", "PURGE", ...); ABody is sent when not empty, as
// application/octet-stream unless AHeaders name a Content-Type.
THttpClientResult Request(const std::string& AMethod, const std::string& AUrl, const std::string& ABody = {},
                          const THeaderList& AHeaders = {}, const THttpClientTimeouts& ATimeouts = {});
// POST of a body of unknown length (Transfer-Encoding: chunked), handed to libcurl in small pieces.
THttpClientResult PostChunked(const std::string& AUrl, const std::string& ABody,
                              const THeaderList& AHeaders = {}, const THttpClientTimeouts& ATimeouts = {});
// multipart/form-data POST: AFields as plain parts, then AFiles as file parts.
THttpClientResult PostMultipart(const std::string& AUrl, const THeaderList& AFields,
                                const std::vector<TMultipartFile>& AFiles, const THeaderList& AHeaders = {},
                                const THttpClientTimeouts& ATimeouts = {});

// Connects to 127.0.0.1:APort, sends ABytes as they are, half-closes when AHalfClose, and returns whatever
// arrives until the server closes or ATimeoutMs passes without data. Throws std::runtime_error when it
// cannot connect.
std::string SendRaw(uint16_t APort, const std::string& ABytes, int ATimeoutMs = 5000,
                    bool AHalfClose = false);
// The status code of the first status line in a raw reply; 0 when there is none.
int RawStatus(const std::string& AReply);

// One TCP connection to 127.0.0.1, from a loopback address of the test's choice (all of 127.0.0.0/8 is
// the local machine, so a test can play clients at several addresses), for clients that misbehave.
class TRawConnection {
 public:
  // Throws std::runtime_error when the socket cannot be made or bound; a refused connect is not an error
  // (see Connected), since a server may close a connection it does not want at once.
  TRawConnection(uint16_t APort, const std::string& ASourceAddress = "127.0.0.1");
  ~TRawConnection();
  TRawConnection(const TRawConnection&) = delete;
  TRawConnection& operator=(const TRawConnection&) = delete;

  bool Connected() const { return FConnected; }
  // Sends what the socket takes within ATimeoutMs; answers the number of bytes sent (fewer when the
  // server stopped reading or closed).
  std::size_t Send(const std::string& ABytes, int ATimeoutMs = 1000);
  // Whatever arrives until the server closes or ATimeoutMs passes without data.
  std::string Receive(int ATimeoutMs);
  // True when the server has closed (or reset) the connection within ATimeoutMs; data that arrives
  // meanwhile is kept for Received.
  bool ClosedByServer(int ATimeoutMs);
  const std::string& Received() const { return FReceived; }

 private:
  int FFd = -1;
  bool FConnected = false;
  bool FClosed = false;
  std::string FReceived;
};

}  // namespace kovira::test
