// The HTTP server's front door: which clients it takes, how a new connection gets its slot (or another's
// that only waits), and how the library's own messages and refused connections reach the log without
// flooding it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <memory>
#include <thread>

#include "framework/base/strutils.h"
#include "framework/platform/httpserverimpl.h"

namespace kovira {

namespace httpserverdetail {

std::string AddressText(const sockaddr* AAddress) {
  if (AAddress == nullptr) return std::string();
  char text[INET6_ADDRSTRLEN] = {};
  if (AAddress->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(AAddress);
    if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) return text;
  } else if (AAddress->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(AAddress);
    // Callers compare client addresses as dotted IPv4, so an IPv4 peer seen through a dual-stack socket
    // must not show up as ::ffff:a.b.c.d.
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      if (inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text) != nullptr) return text;
    } else if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) != nullptr) {
      return text;
    }
  }
  return std::string();
}

}  // namespace httpserverdetail

using namespace httpserverdetail;

MHD_Result THttpServer::TImpl::AcceptPolicy(void* ACls, const sockaddr* AAddress, socklen_t) {
  auto* self = static_cast<TImpl*>(ACls);
  if (!self->Options.AcceptClient) return MHD_YES;
  std::string address;
  bool allowed = false;
  try {
    address = AddressText(AAddress);
    allowed = self->Options.AcceptClient(address);
  } catch (...) {
    allowed = false;  // a predicate that fails lets nobody in rather than everybody
  }
  if (allowed) return MHD_YES;
  ++self->FRefused;
  self->ReportRefusal(address);
  return MHD_NO;
}

void THttpServer::TImpl::ReportRefusal(const std::string& AAddress) {
  // A flood of refused connections is told as one line a minute with its count, never a line each.
  uint64_t count = 0;
  {
    TMutexLock lock(FLock);
    const auto now = Clock::now();
    if (FRefusedReported != 0 && now - FRefusedReportTime < std::chrono::minutes(1)) return;
    const uint64_t total = FRefused.load();
    count = total - FRefusedReported;
    FRefusedReported = total;
    FRefusedReportTime = now;
  }
  Report(rlWarn, Format("HTTP server: refused %llu connection(s) from addresses that are not allowed, the "
                        "last from %s; further refusals are counted and reported once a minute",
                        static_cast<unsigned long long>(count), LogInput(AAddress)));
}

void* THttpServer::TImpl::UriLog(void* ACls, const char* AUri, MHD_Connection* AConnection) {
  // Called once per request with the target as written in the request line, before MHD decodes it:
  // routes are matched against that text, query string included.
  try {
    auto* state = new TRequestState(static_cast<TImpl*>(ACls));
    state->Url = AUri != nullptr ? AUri : "";
    const MHD_ConnectionInfo* info = MHD_get_connection_info(AConnection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info != nullptr) state->Connection = static_cast<TWatchedConnection*>(info->socket_context);
    return state;
  } catch (...) {
    return nullptr;  // Access then closes the connection
  }
}

void THttpServer::TImpl::Completed(void* ACls, MHD_Connection*, void** ARequestContext,
                                   MHD_RequestTerminationCode) {
  auto* self = static_cast<TImpl*>(ACls);
  auto* state = static_cast<TRequestState*>(*ARequestContext);
  *ARequestContext = nullptr;
  if (state == nullptr) return;
  const bool handlerRan = state->HandlerRan;
  if (state->Connection != nullptr) state->Connection->EndRequest(Clock::now());
  delete state;  // also destroys the admission's context, which may belong to the caller's code
  if (handlerRan) {
    --self->FRepliesInFlight;
    self->NotifyStop();
  }
}

void THttpServer::TImpl::ConnectionEvent(void* ACls, MHD_Connection* AConnection, void** ASocketContext,
                                         MHD_ConnectionNotificationCode ACode) {
  auto* self = static_cast<TImpl*>(ACls);
  if (ACode == MHD_CONNECTION_NOTIFY_CLOSED) {
    --self->FConnections;
    // Told before the library closes the socket: once out of the set, nobody touches it.
    if (auto* watched = static_cast<TWatchedConnection*>(*ASocketContext)) {
      {
        TMutexLock lock(self->FWatchLock);
        self->FWatched.erase(watched);
        self->ReleaseSlot(*watched);
      }
      delete watched;
      *ASocketContext = nullptr;
    }
    return;
  }
  // Told on the library's own thread, before the connection's thread starts.
  ++self->FConnections;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(AConnection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  // Replies are small and connections are kept alive: without this a reply can wait ~40 ms for the
  // client's delayed ACK.
  int on = 1;
  setsockopt(info->connect_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const MHD_ConnectionInfo* address =
      MHD_get_connection_info(AConnection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  TSocketCounts counts;
  const bool counted = ReadSocketCounts(info->connect_fd, counts);
  // Without a slot it is closed before anything is read: its thread sees the connection end at once.
  if (!self->TakeSlot(info->connect_fd, address != nullptr ? address->client_addr : nullptr, counted,
                      ASocketContext)) {
    ::shutdown(info->connect_fd, SHUT_RDWR);
    return;
  }
  // The watch keeps its idle time-out; the library's would count from its last write into the kernel, and
  // cut off a client still taking a large answer at a fair pace. Its thread has not started yet.
  if (self->WatchesIdle(*static_cast<TWatchedConnection*>(*ASocketContext)))
    MHD_set_connection_option(AConnection, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
}

bool THttpServer::TImpl::TakeSlot(int AFd, const sockaddr* AAddress, bool ACounted, void** ASocketContext) {
  const auto now = Clock::now();
  std::pair<std::string, std::string> gaveWay;  // the address and log line of a connection that gave way
  std::string refusal;
  bool taken = false;
  try {
    // Its first request's head is due from now on.
    auto watched = std::make_unique<TWatchedConnection>(AFd, AddressText(AAddress), ACounted, now);
    const std::string& client = watched->ClientIP;
    TMutexLock lock(FWatchLock);
    const TConnectionSlots::TFull full = FSlots.Full(client);
    if (full == TConnectionSlots::sfNo ||
        GiveWay(full == TConnectionSlots::sfAddress ? &client : nullptr, now, gaveWay)) {
      FSlots.Take(client);
      try {
        FWatched.insert(watched.get());
      } catch (...) {
        FSlots.Release(client);
        throw;
      }
      *ASocketContext = watched.release();
      taken = true;
    } else if (full == TConnectionSlots::sfAddress) {
      refusal = Format(
          "connection from %s closed at once: its address has %u connections, none of them "
          "waiting for a request",
          LogInput(client), Options.MaxConnectionsPerAddress);
    } else {
      refusal = Format(
          "connection from %s closed at once: the server has %u connections, none of them "
          "waiting for a request",
          LogInput(client), FSlots.Held());
    }
  } catch (...) {
    // Out of memory: a connection that cannot be watched or counted is not taken.
    refusal.clear();
  }
  // The log is written without the set held: connections open and close meanwhile.
  if (!gaveWay.second.empty()) ReportSlowClient(gaveWay.first, gaveWay.second);
  if (!refusal.empty()) ReportNoSlot(refusal);
  return taken;
}

void THttpServer::TImpl::ReleaseSlot(TWatchedConnection& AConnection) {
  TMutexLock lock(AConnection.Lock);
  if (!AConnection.GaveWay) FSlots.Release(AConnection.ClientIP);
}

void THttpServer::TImpl::ReportNoSlot(const std::string& AText) {
  uint64_t heldBack = 0;
  if (!FLibraryReports.Allow(heldBack)) return;
  std::string line = "HTTP server: " + AText;
  if (heldBack > 0)
    line += Format(" (%llu earlier messages left out)", static_cast<unsigned long long>(heldBack));
  Report(rlDebug, line);
}

void THttpServer::TImpl::LibraryLog(void* ACls, const char* AFormat, va_list AArgs) {
  auto* self = static_cast<TImpl*>(ACls);
  char buffer[512];
  std::vsnprintf(buffer, sizeof buffer, AFormat, AArgs);
  try {
    std::string text = Trim(buffer);
    {
      TMutexLock lock(self->FLock);
      if (self->FStarting) {
        if (!text.empty()) self->FStartLog = text;
        return;
      }
    }
    // With no descriptor left, the library's accept loop fails, says so, and retries at once: without a
    // pause it spins on one core (and, unlimited, would fill the log with these two messages).
    const bool acceptFailed = StartsWith(text, "Error accepting connection") ||
                              StartsWith(text, "Hit process or system resource limit");
    uint64_t heldBack = 0;
    if (self->FLibraryReports.Allow(heldBack)) {
      std::string line = "HTTP server: " + LogInput(text);
      if (heldBack > 0)
        line += Format(" (%llu earlier messages left out)", static_cast<unsigned long long>(heldBack));
      // Most of what the library reports is about single misbehaving clients, which it answers itself.
      self->Report(acceptFailed ? rlWarn : rlDebug, line);
    }
    if (acceptFailed) std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptFailurePauseMilliseconds));
  } catch (...) {
  }
}

}  // namespace kovira
