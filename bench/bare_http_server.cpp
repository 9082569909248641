// The baseline of the API benchmark: libmicrohttpd with the services' threading model (one thread per
// connection, TCP_NODELAY), answering every request with one fixed JSON text and nothing else; or, given a
// log file, also writing the one line a request that the services write for it, as their logger does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

const char kBody[] =
    R"({"startupTimestamp":"2024-01-01 00:00:00","currentTimestamp":"2024-01-01 00:00:00","workers":[],)"
    R"("version":"1.0.0.1","status":"Unknown"})";

int GLog = -1;  // the log file, opened for appending; -1 = no log

// "yyyy-mm-dd hh:nn:ss.zzz [DEBUG] Incoming request URL from ADDRESS" with CR LF, as the services' logger
// writes it: the local time's text kept per thread for its second, the line appended in one write.
void LogRequest(MHD_Connection* AConnection, const char* AUrl) {
  thread_local std::time_t cachedSecond = -1;
  thread_local char cachedText[32];
  const auto now = std::chrono::system_clock::now();
  const std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != cachedSecond) {
    std::tm local{};
    localtime_r(&second, &local);
    std::strftime(cachedText, sizeof cachedText, "%Y-%m-%d %H:%M:%S", &local);
    cachedSecond = second;
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char address[INET_ADDRSTRLEN] = "";
  const MHD_ConnectionInfo* info = MHD_get_connection_info(AConnection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info != nullptr && info->client_addr->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(info->client_addr)->sin_addr, address,
              sizeof address);
  char line[512];
  const int length = std::snprintf(line, sizeof line, "%s.%03d [DEBUG] Incoming request %s from %s\r\n",
                                   cachedText, static_cast<int>(ms), AUrl, address);
  if (length > 0)
    (void)!::write(GLog, line, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof line - 1));
}

MHD_Result Answer(void*, MHD_Connection* AConnection, const char* AUrl, const char*, const char*, const char*,
                  size_t* AUploadSize, void** AState) {
  if (*AState == nullptr) {  // headers only: wait for the final call
    static int marker;
    *AState = &marker;
    if (GLog >= 0) LogRequest(AConnection, AUrl);
    return MHD_YES;
  }
  if (*AUploadSize != 0) {
    *AUploadSize = 0;
    return MHD_YES;
  }
  MHD_Response* response =
      MHD_create_response_from_buffer(sizeof kBody - 1, const_cast<char*>(kBody), MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(response, "Content-Type", "application/json");
  MHD_Result result = MHD_queue_response(AConnection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return result;
}

// The same socket option as the services' server, so the comparison is of the request path only.
void NoDelay(void*, MHD_Connection* AConnection, void**, MHD_ConnectionNotificationCode ACode) {
  if (ACode != MHD_CONNECTION_NOTIFY_STARTED) return;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(AConnection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  int on = 1;
  setsockopt(info->connect_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

int main(int AArgc, char** AArgv) {
  if (AArgc != 2 && AArgc != 3) {
    std::fprintf(stderr, "usage: %s PORT [LOG_FILE]\n", AArgv[0]);
    return 2;
  }
  if (AArgc == 3 && (GLog = ::open(AArgv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) < 0) {
    std::perror(AArgv[2]);
    return 1;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto port = static_cast<uint16_t>(std::atoi(AArgv[1]));
  MHD_Daemon* daemon = MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD, port,
                                        nullptr, nullptr, &Answer, nullptr, MHD_OPTION_NOTIFY_CONNECTION,
                                        &NoDelay, nullptr, MHD_OPTION_END);
  if (daemon == nullptr) {
    std::fprintf(stderr, "cannot listen on port %u\n", port);
    return 1;
  }
  int signal = 0;
  sigwait(&signals, &signal);
  MHD_stop_daemon(daemon);
  return 0;
}
