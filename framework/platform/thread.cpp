#include "framework/platform/thread.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <typeinfo>

namespace kovira {

TThread::TThread(std::size_t AStackSize) : FStackSize(AStackSize) {}

TThread::~TThread() {
  // Owners terminate and wait before destroying: by the time this runs the derived parts are gone, so a
  // body still running would use a destroyed object. Joining here only keeps a thread that was never
  // waited for from outliving its handle.
  if (FStarted && !FJoined) {
    Terminate();
    WaitFor();
  }
}

namespace {

void ReportToStandardError(const std::string& AThreadName, const std::string& AMessage) {
  std::fprintf(stderr, "Unhandled exception in thread %s: %s\n", AThreadName.c_str(), AMessage.c_str());
  std::fflush(stderr);
}

std::atomic<TThreadErrorReporter> GThreadErrorReporter{&ReportToStandardError};

std::string ClassName(const TThread& AThread) {
  const char* mangled = typeid(AThread).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return name;
}

}  // namespace

void SetThreadErrorReporter(TThreadErrorReporter AReporter) {
  GThreadErrorReporter.store(AReporter != nullptr ? AReporter : &ReportToStandardError);
}

void* TThread::ThreadProc(void* AArg) {
  auto* self = static_cast<TThread*>(AArg);
  // Execute is the edge of the thread: an escaped exception must not end the process, and must not
  // vanish without a trace either.
  try {
    try {
      self->Execute();
    } catch (const std::exception& e) {
      GThreadErrorReporter.load()(ClassName(*self), e.what());
    } catch (...) {
      GThreadErrorReporter.load()(ClassName(*self), "unknown exception");
    }
  } catch (...) {
    // The report itself failed (out of memory); the thread still ends in order.
  }
  self->FFinished.store(true, std::memory_order_release);
  return nullptr;
}

void TThread::Start() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, FStackSize);
  int rc = pthread_create(&FHandle, &attr, &TThread::ThreadProc, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "Cannot create thread");
  FStarted = true;
}

void TThread::Terminate() {
  FTerminated.store(true, std::memory_order_release);
  TMutexLock guard(FSleepLock);
  FSleepWake.NotifyAll();
}

void TThread::WaitFor() {
  if (!FStarted || FJoined) return;
  pthread_join(FHandle, nullptr);
  FJoined = true;
}

bool TThread::SleepFor(int AMilliseconds) {
  TMutexLock lock(FSleepLock);
  FSleepWake.WaitFor(FSleepLock, std::chrono::milliseconds(AMilliseconds), [this] { return Terminated(); });
  return Terminated();
}

TEvent::TEvent(bool AManualReset, bool AInitialState)
    : FManualReset(AManualReset), FSignaled(AInitialState) {}

void TEvent::SetEvent() {
  TMutexLock guard(FLock);
  FSignaled = true;
  if (FManualReset)
    FCond.NotifyAll();
  else
    FCond.NotifyOne();
}

void TEvent::ResetEvent() {
  TMutexLock guard(FLock);
  FSignaled = false;
}

TWaitResult TEvent::WaitFor(int AMilliseconds) {
  TMutexLock lock(FLock);
  auto ready = [this] {
    FLock.AssertHeld();
    return FSignaled;
  };
  if (AMilliseconds < 0) {
    FCond.Wait(FLock, ready);
  } else if (!FCond.WaitFor(FLock, std::chrono::milliseconds(AMilliseconds), ready)) {
    return TWaitResult::wrTimeout;
  }
  if (!FManualReset) FSignaled = false;
  return TWaitResult::wrSignaled;
}

}  // namespace kovira
