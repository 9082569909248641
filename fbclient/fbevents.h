// Listens for database events (POST_EVENT) on one connection.
//
// Once registered, the callback is called on the client library's own delivery thread, once per event name
// that was posted since the previous report, with the number of posts. Posts become visible only when the
// posting transaction commits (a rollback delivers nothing), and several posts in one transaction arrive as
// one call with their count. The first report of the server after each registration only fixes the baseline
// and is not passed on; Register returns once it has come (within 5 s, or when the connection is aborted), so
// every post committed after Register has returned is reported. The registration is renewed after every
// report, so the callback keeps coming until Cancel; posts made between two reports are counted in the next
// one.
//
// A lost connection ends deliveries without any call: notice it with TFbConnection::Ping.
//
// Threads: Register, Cancel and the destructor are called by the thread that uses the connection. The
// callback must not call Register or Cancel of the same object and must not block for long (deliveries for
// every listener of the process come one after another on that thread). After Cancel has returned the
// callback is not called again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kovira {

class TFbConnection;

class TFbEvents {
 public:
  using TCallback = std::function<void(const std::string& AEventName, int32_t ACount)>;

  explicit TFbEvents(TFbConnection& AConnection);
  ~TFbEvents();  // cancels, ignoring errors
  TFbEvents(const TFbEvents&) = delete;
  TFbEvents& operator=(const TFbEvents&) = delete;

  // Names of the events (as posted, letter case significant, up to 15 names of up to 255 bytes) and the
  // callback. Both are fixed while registered (EFbError).
  void SetNames(const std::vector<std::string>& ANames);
  const std::vector<std::string>& Names() const { return FNames; }
  void SetCallback(TCallback ACallback);

  // Registers with the server; EFbError when not connected, already registered, or without names.
  void Register();
  // Unregisters. Errors are ignored (the connection may be gone); does nothing when not registered.
  void Cancel();
  bool Registered() const;

  struct TImpl;  // defined inside the layer; opaque to callers
  TImpl& Impl() const { return *FImpl; }

 private:
  std::vector<std::string> FNames;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace kovira
