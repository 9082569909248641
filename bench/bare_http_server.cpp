// The baseline of the API benchmark: libmicrohttpd with the services' threading model (one thread per
// connection, TCP_NODELAY), answering every request with one fixed JSON text and nothing else.
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kBody[] =
    R"({"startupTimestamp":"2024-01-01 00:00:00","currentTimestamp":"2024-01-01 00:00:00","workers":[],)"
    R"("version":"1.0.0.1","status":"Unknown"})";

MHD_Result Answer(void*, MHD_Connection* AConnection, const char*, const char*, const char*, const char*,
                  size_t* AUploadSize, void** AState) {
  if (*AState == nullptr) {  // headers only: wait for the final call
    static int marker;
    *AState = &marker;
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
  if (AArgc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", AArgv[0]);
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto port = static_cast<uint16_t>(std::atoi(AArgv[1]));
  MHD_Daemon* daemon = MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD, port,
                                        nullptr, nullptr, &Answer, nullptr, MHD_OPTION_NOTIFY_CONNECTION, &NoDelay,
                                        nullptr, MHD_OPTION_END);
  if (daemon == nullptr) {
    std::fprintf(stderr, "cannot listen on port %u\n", port);
    return 1;
  }
  int signal = 0;
  sigwait(&signals, &signal);
  MHD_stop_daemon(daemon);
  return 0;
}
