#include "framework/platform/httpserver.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "framework/base/strutils.h"
#include "framework/platform/httpserverimpl.h"

namespace kovira {

using namespace httpserverdetail;

std::string THttpRequest::Header(const std::string& AName) const {
  for (const auto& [name, value] : Headers) {
    if (SameText(name, AName)) return value;
  }
  return std::string();
}

bool THttpRequest::HasHeader(const std::string& AName) const {
  for (const auto& header : Headers) {
    if (SameText(header.first, AName)) return true;
  }
  return false;
}

std::string THttpRequest::FormField(const std::string& AName) const {
  for (const auto& [name, value] : FormFields) {
    if (name == AName) return value;
  }
  return std::string();
}

void THttpResponse::SetHeader(const std::string& AName, const std::string& AValue) {
  for (auto& header : Headers) {
    if (SameText(header.first, AName)) {
      header.second = AValue;
      return;
    }
  }
  Headers.emplace_back(AName, AValue);
}

namespace {

std::atomic<int> GLingeringServers{0};

// Bodies are large and short-lived. glibc raises its threshold for serving blocks straight from the
// system after the first large one is freed, so later bodies land in per-thread heaps that rarely give
// memory back; a fixed threshold keeps them on their own pages, returned as soon as they are freed.
void KeepLargeBlocksOutOfTheHeap() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 256 * 1024); });
}

// The connections the server may take: half the open-file limit at most, the rest staying for the log,
// the database and whatever else the process opens (and, for a moment, connections that gave way).
unsigned ConnectionLimitFor(unsigned AWanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return AWanted;
  const rlim_t half = limit.rlim_cur / 2;
  return static_cast<unsigned>(std::max<rlim_t>(1, std::min<rlim_t>(AWanted, half)));
}

}  // namespace

bool THttpServer::TImpl::WaitForCallbacks(Clock::time_point ADeadline) {
  // The counters are atomics; FLock only makes sure that no decrement's wake-up is missed.
  if (!FCallbacksDone.WaitUntil(FLock, ADeadline, [&] { return FCallbacksRunning == 0; })) return false;
  FCallbacksDone.WaitUntil(FLock, ADeadline, [&] { return FRepliesInFlight == 0; });
  return true;
}

void THttpServer::TImpl::FinishStop(MHD_Daemon* ADaemon, MHD_socket AListener,
                                    std::unique_ptr<TThread> AWatch) {
  MHD_stop_daemon(ADaemon);
  if (AListener != MHD_INVALID_SOCKET) close(AListener);
  // Every connection is closed by now; the watch had them until the end.
  AWatch.reset();
}

THttpServer::THttpServer(THttpServerOptions AOptions, THttpHandler AHandler)
    : FImpl(std::make_shared<TImpl>()) {
  FImpl->Options = std::move(AOptions);
  FImpl->Handler = std::move(AHandler);
}

THttpServer::~THttpServer() { Stop(); }

bool THttpServer::Start(std::string* AError) {
  TImpl& impl = *FImpl;
  TMutexLock control(impl.FControlLock);
  auto fail = [&](const std::string& AText) {
    if (AError != nullptr) *AError = AText;
    return false;
  };
  {
    TMutexLock lock(impl.FLock);
    if (impl.FDaemon != nullptr) return fail("HTTP server already running");
    impl.FStartLog.clear();
    impl.FStarting = true;
  }
  KeepLargeBlocksOutOfTheHeap();

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(impl.Options.Port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const std::string& bind = impl.Options.BindAddress;
  if (!bind.empty() && inet_pton(AF_INET, bind.c_str(), &address.sin_addr) != 1) {
    TMutexLock lock(impl.FLock);
    impl.FStarting = false;
    return fail(Format("Invalid HTTP bind address \"%s\"", bind));
  }

  const unsigned connectionLimit = ConnectionLimitFor(impl.Options.MaxConnections);
  {
    // Counted from the first connection on, which may come before MHD_start_daemon returns.
    TMutexLock lock(impl.FWatchLock);
    impl.FSlots.Reset(connectionLimit, impl.Options.MaxConnectionsPerAddress);
  }
  // poll rather than select: select cannot watch descriptors numbered 1024 and above.
  const unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
                         MHD_USE_ITC | MHD_USE_ERROR_LOG |
                         (impl.Options.Listen ? 0u : static_cast<unsigned>(MHD_USE_NO_LISTEN_SOCKET));
  MHD_Daemon* daemon = MHD_start_daemon(
      flags, impl.Options.Port, &TImpl::AcceptPolicy, &impl, &TImpl::Access, &impl,
      MHD_OPTION_EXTERNAL_LOGGER, &TImpl::LibraryLog, &impl, MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<sockaddr*>(&address), MHD_OPTION_URI_LOG_CALLBACK, &TImpl::UriLog, &impl,
      MHD_OPTION_NOTIFY_COMPLETED, &TImpl::Completed, &impl, MHD_OPTION_NOTIFY_CONNECTION,
      &TImpl::ConnectionEvent, &impl, MHD_OPTION_CONNECTION_LIMIT, WithRoomForLeaving(connectionLimit),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, WithRoomForLeaving(impl.Options.MaxConnectionsPerAddress),
      MHD_OPTION_CONNECTION_TIMEOUT, impl.Options.IdleTimeoutSeconds, MHD_OPTION_THREAD_STACK_SIZE,
      impl.Options.ThreadStackSize, MHD_OPTION_END);
  const std::string where = Format("%s:%d", bind.empty() ? "0.0.0.0" : bind.c_str(), int{impl.Options.Port});
  std::unique_ptr<TThread> watch;
  if (daemon != nullptr) {
    try {
      watch = impl.CreateWatch();
    } catch (const std::exception& e) {
      // Without the watch a client could hold a connection forever by trickling: no service then.
      MHD_stop_daemon(daemon);
      TMutexLock lock(impl.FLock);
      impl.FStarting = false;
      return fail(std::string("Cannot start the HTTP server's watch over slow clients: ") + e.what());
    }
  }
  TMutexLock lock(impl.FLock);
  impl.FStarting = false;
  if (daemon == nullptr)
    return fail("Cannot listen on " + where + (impl.FStartLog.empty() ? "" : ": " + impl.FStartLog));
  impl.FWatch = std::move(watch);
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  impl.FDaemon = daemon;
  impl.FPort = info != nullptr ? info->port : impl.Options.Port;
  impl.FConnectionLimit = connectionLimit;
  impl.FStopping = false;
  return true;
}

void THttpServer::Stop() {
  TImpl& impl = *FImpl;
  TMutexLock control(impl.FControlLock);
  MHD_Daemon* daemon = nullptr;
  std::unique_ptr<TThread> watch;
  {
    TMutexLock lock(impl.FLock);
    daemon = impl.FDaemon;
    watch = std::move(impl.FWatch);
    impl.FStopping = true;
  }
  if (daemon == nullptr) return;
  // MHD_stop_daemon shuts down every connection socket before it joins the connection threads, which
  // would cut off a reply a handler is still producing: first stop accepting, then let the running
  // handlers finish and their replies go out. The listening socket stays open (MHD may still hold it)
  // but stops listening, so new clients are refused at once instead of waiting in its queue.
  const MHD_socket listener = MHD_quiesce_daemon(daemon);
  if (listener != MHD_INVALID_SOCKET) ::shutdown(listener, SHUT_RDWR);
  const auto deadline = Clock::now() + std::chrono::milliseconds(impl.Options.StopWaitMilliseconds);
  bool handlersDone = false;
  {
    TMutexLock lock(impl.FLock);
    handlersDone = impl.WaitForCallbacks(deadline);
    impl.FDaemon = nullptr;
  }
  if (handlersDone) {
    // Replies still unsent by now belong to clients that do not read them; they are cut off.
    impl.FinishStop(daemon, listener, std::move(watch));
    return;
  }
  // A handler hangs (on a database that does not answer, say). The caller must not wait for it, and
  // stopping the library now would wait for its thread. So the library, the request states and this
  // object's shared part stay alive until the last handler has returned; a thread of its own then
  // finishes the stop.
  impl.Report(rlWarn, Format("HTTP server: %d request(s) still running after %d ms; the server stops "
                             "without waiting for them",
                             impl.FCallbacksRunning.load(), impl.Options.StopWaitMilliseconds));
  ++GLingeringServers;
  try {
    std::thread([self = FImpl, daemon, listener, watch = std::move(watch)]() mutable {
      {
        TMutexLock lock(self->FLock);
        self->FCallbacksDone.Wait(self->FLock, [&] { return self->FCallbacksRunning == 0; });
        // The late handler's reply still gets its chance to reach the client.
        self->WaitForCallbacks(Clock::now() + std::chrono::milliseconds(self->Options.StopWaitMilliseconds));
      }
      self->FinishStop(daemon, listener, std::move(watch));
      --GLingeringServers;
    }).detach();
  } catch (...) {
    // No thread for the clean-up: the library stays running until the process ends, which is safe.
    --GLingeringServers;
  }
}

bool THttpServer::AddConnection(int ASocket, const std::string& AClientIP) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Held so that a stop cannot free the library while it takes the socket.
  TMutexLock control(FImpl->FControlLock);
  MHD_Daemon* daemon = nullptr;
  {
    TMutexLock lock(FImpl->FLock);
    if (FImpl->FDaemon != nullptr && !FImpl->FStopping) daemon = FImpl->FDaemon;
  }
  if (daemon == nullptr || inet_pton(AF_INET, AClientIP.c_str(), &address.sin_addr) != 1) {
    ::close(ASocket);
    return false;
  }
  // The library closes the socket itself when it cannot take it.
  return MHD_add_connection(daemon, ASocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
         MHD_YES;
}

bool THttpServer::Running() const {
  TMutexLock lock(FImpl->FLock);
  return FImpl->FDaemon != nullptr && !FImpl->FStopping;
}

uint16_t THttpServer::Port() const {
  TMutexLock lock(FImpl->FLock);
  return FImpl->FPort;
}

unsigned THttpServer::ConnectionLimit() const {
  TMutexLock lock(FImpl->FLock);
  return FImpl->FConnectionLimit;
}

unsigned THttpServer::Connections() const { return FImpl->FConnections.load(); }

uint64_t THttpServer::RefusedConnections() const { return FImpl->FRefused.load(); }

std::size_t THttpServer::BufferedBytes() const { return FImpl->FBuffered.load(); }

int THttpServer::LingeringServers() { return GLingeringServers.load(); }

}  // namespace kovira
