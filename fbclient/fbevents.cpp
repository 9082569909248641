#include "fbclient/fbevents.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fbclient/fbapi.h"
#include "fbclient/fbconnection.h"
#include "framework/base/strutils.h"

namespace kovira {

using fb::TStatus;

namespace {

constexpr unsigned char EpbVersion1 = 1;
constexpr size_t MaxEventNames = 15;
constexpr std::chrono::seconds kBaselineWait{5};
constexpr std::chrono::milliseconds kAbortLookStep{50};

// The event parameter block: a version byte, then per name its length, its bytes and a 32-bit little-endian
// count. The server reports as soon as a count on the server differs from the one in the block, and sends the
// block back with the server's counts.
std::vector<unsigned char> BuildEpb(const std::vector<std::string>& ANames) {
  std::vector<unsigned char> Epb{EpbVersion1};
  for (const std::string& Name : ANames) {
    Epb.push_back(static_cast<unsigned char>(Name.size()));
    Epb.insert(Epb.end(), Name.begin(), Name.end());
    Epb.insert(Epb.end(), 4, 0);
  }
  return Epb;
}

// The counts of a block in name order; empty when the block is malformed.
std::vector<uint32_t> EpbCounts(const unsigned char* ABlock, size_t ALength) {
  std::vector<uint32_t> Counts;
  size_t P = 1;
  while (P < ALength) {
    size_t NameLength = ABlock[P];
    P += 1 + NameLength;
    if (P + 4 > ALength) return {};
    Counts.push_back(static_cast<uint32_t>(ABlock[P]) | static_cast<uint32_t>(ABlock[P + 1]) << 8 |
                     static_cast<uint32_t>(ABlock[P + 2]) << 16 | static_cast<uint32_t>(ABlock[P + 3]) << 24);
    P += 4;
  }
  return Counts;
}

// What the delivery thread and the owner's thread share. Lives as long as either still needs it: the owner
// holds it, and so does the callback object that the client library may keep after the owner is gone.
struct TEventState {
  TMutex Lock;
  TCondVar Idle;
  bool Registered GUARDED_BY(Lock) = false;  // between Register and Cancel; deliveries outside it are dropped
  bool InDelivery GUARDED_BY(Lock) = false;  // a delivery is being handled (Cancel waits for it to end)
  std::thread::id DeliveryThread GUARDED_BY(Lock);
  Firebird::IEvents* Handle GUARDED_BY(Lock) = nullptr;  // the current registration; null when none
  // Used by the delivery thread while InDelivery, and by the owner's thread only while not Registered:
  Firebird::IAttachment* Attachment = nullptr;   // not owned: the connection cancels us before it detaches
  Firebird::IEventCallback* Callback = nullptr;  // not owned here
  std::vector<std::string> Names;
  std::vector<unsigned char> Epb;  // the block of the current registration, with the last reported counts
  bool Baseline = true;            // the next report only fixes the counts
  TFbEvents::TCallback UserCallback;

  void Deliver(unsigned ALength, const unsigned char* AEvents);
};

class TEventCallback final
    : public Firebird::IEventCallbackImpl<TEventCallback, Firebird::ThrowStatusWrapper> {
 public:
  explicit TEventCallback(std::shared_ptr<TEventState> AState) : FState(std::move(AState)) {}
  void addRef() override { ++FRefs; }
  int release() override {
    if (--FRefs == 0) {
      delete this;
      return 0;
    }
    return 1;
  }
  void eventCallbackFunction(unsigned ALength, const unsigned char* AEvents) override {
    FState->Deliver(ALength, AEvents);
  }

 private:
  std::atomic<int> FRefs{1};
  std::shared_ptr<TEventState> FState;
};

void TEventState::Deliver(unsigned ALength, const unsigned char* AEvents) {
  // Cancelling a registration, and a connection that breaks, call back once more without a block.
  if (ALength == 0 || AEvents == nullptr) return;
  Firebird::IEvents* Fired;
  {
    TMutexLock Guard(Lock);
    if (!Registered) return;
    InDelivery = true;
    DeliveryThread = std::this_thread::get_id();
    Fired = Handle;
    Handle = nullptr;
  }
  std::vector<std::pair<std::string, int32_t>> Reports;
  std::vector<uint32_t> Old = EpbCounts(Epb.data(), Epb.size());
  std::vector<uint32_t> New = EpbCounts(AEvents, ALength);
  if (!Baseline && New.size() == Names.size() && Old.size() == Names.size()) {
    for (size_t I = 0; I < Names.size(); ++I)
      if (New[I] != Old[I]) Reports.emplace_back(Names[I], static_cast<int32_t>(New[I] - Old[I]));
  }
  Baseline = false;
  if (ALength == Epb.size()) Epb.assign(AEvents, AEvents + ALength);
  // A registration fires once; the fired one is only released, and a new one continues from these counts.
  if (Fired) Fired->release();
  Firebird::IEvents* Next = nullptr;
  try {
    TStatus Status;
    Next = Attachment->queEvents(&Status, Callback, static_cast<unsigned>(Epb.size()), Epb.data());
  } catch (const Firebird::FbException&) {
    // The connection is gone; the owner notices through a ping and cancels.
  }
  for (const auto& [Name, Count] : Reports)
    if (UserCallback) UserCallback(Name, Count);
  {
    TMutexLock Guard(Lock);
    Handle = Next;
    InDelivery = false;
  }
  Idle.NotifyAll();
}

}  // namespace

struct TFbEvents::TImpl : fb::TFbChild {
  TFbConnection::TImpl* Connection = nullptr;  // null after the connection was destroyed
  std::shared_ptr<TEventState> State = std::make_shared<TEventState>();
  TEventCallback* Callback = nullptr;  // our reference; released in the destructor

  void OwnerClosing(bool ADestroyed) override {
    CancelRegistration();
    if (ADestroyed) Connection = nullptr;
  }

  void CancelRegistration() {
    Firebird::IEvents* Handle;
    {
      TEventState& S = *State;
      TMutexLock Guard(S.Lock);
      if (!S.Registered) return;
      S.Registered = false;
      if (S.DeliveryThread != std::this_thread::get_id())
        S.Idle.Wait(S.Lock, [&] {
          S.Lock.AssertHeld();
          return !S.InDelivery;
        });
      Handle = S.Handle;
      S.Handle = nullptr;
    }
    fb::THandle<Firebird::IEvents>(Handle).CloseOrRelease(fb::kCancel);
  }
};

TFbEvents::TFbEvents(TFbConnection& AConnection) : FImpl(std::make_unique<TImpl>()) {
  FImpl->Connection = &AConnection.Impl();
  FImpl->Connection->Events.push_back(FImpl.get());
  FImpl->Callback = new TEventCallback(FImpl->State);
}

namespace {
// The client library may still call a callback after its registration was cancelled (a report already on
// its way, or the empty report that a cancel sends), and it holds no reference of its own. A callback and
// the state it points to therefore stay alive for the rest of the process once their owner is gone; they
// drop every late report, as nothing is registered any more. One small object per event listener.
void RetireCallback(TEventCallback* ACallback) {
  static TMutex* Lock = new TMutex;
  static auto* Retired = new std::vector<TEventCallback*>;  // never freed: see above
  TMutexLock Guard(*Lock);
  Retired->push_back(ACallback);
}
}  // namespace

TFbEvents::~TFbEvents() {
  {
    fb::TCallScope Scope(FImpl->Connection);
    FImpl->CancelRegistration();
  }
  if (FImpl->Connection) TFbConnection::TImpl::Remove(FImpl->Connection->Events, FImpl.get());
  RetireCallback(FImpl->Callback);
}

void TFbEvents::SetNames(const std::vector<std::string>& ANames) {
  if (Registered()) throw EFbError("Event names cannot change while registered");
  if (ANames.size() > MaxEventNames) throw EFbError(Format("At most %d event names", int(MaxEventNames)));
  for (const std::string& Name : ANames)
    if (Name.empty() || Name.size() > 255) throw EFbError("An event name must be 1 to 255 bytes long");
  FNames = ANames;
}

void TFbEvents::SetCallback(TCallback ACallback) {
  if (Registered()) throw EFbError("The event callback cannot change while registered");
  FImpl->State->UserCallback = std::move(ACallback);
}

void TFbEvents::Register() {
  if (!FImpl->Connection) throw EFbError("Not connected to a database");
  Firebird::IAttachment* Att = FImpl->Connection->Att();
  if (Registered()) throw EFbError("Events are already registered");
  if (FNames.empty()) throw EFbError("No event names to register");
  TEventState& S = *FImpl->State;
  S.Attachment = Att;
  S.Callback = FImpl->Callback;
  S.Names = FNames;
  S.Epb = BuildEpb(FNames);
  S.Baseline = true;
  {
    TMutexLock Guard(S.Lock);
    S.Registered = true;
    S.DeliveryThread = std::thread::id();
  }
  // The first report may come before queEvents returns (on the delivery thread): it finds Registered set, and
  // the handle it releases is stored under the lock below only when no delivery has replaced it.
  try {
    Firebird::IEvents* Handle = fb::Call(FImpl->Connection, [&] {
      TStatus Status;
      return Att->queEvents(&Status, FImpl->Callback, static_cast<unsigned>(S.Epb.size()), S.Epb.data());
    });
    bool Fired;
    {
      TMutexLock Lock(S.Lock);
      // A post that the server counts before its first report would be taken for part of the baseline and
      // never reported. The report comes at once, so Register returns after it: from then on every post is
      // told. A server that says nothing holds Register only for a while, and an abort (a stop) not at all.
      const auto deadline = std::chrono::steady_clock::now() + kBaselineWait;
      while (std::chrono::steady_clock::now() < deadline &&
             FImpl->Connection->AbortState.load() == TFbConnection::TImpl::asNone &&
             !S.Idle.WaitFor(S.Lock, kAbortLookStep, [&] {
               S.Lock.AssertHeld();
               return !S.InDelivery && !S.Baseline;
             })) {
      }
      S.Idle.Wait(S.Lock, [&] {
        S.Lock.AssertHeld();
        return !S.InDelivery;
      });
      Fired = S.Handle != nullptr || !S.Baseline;
      if (!Fired) S.Handle = Handle;
    }
    // A delivery already came and re-registered: this first registration has fired.
    if (Fired) Handle->release();
  } catch (...) {
    TMutexLock Lock(S.Lock);
    S.Registered = false;
    throw;
  }
}

void TFbEvents::Cancel() {
  fb::TCallScope Scope(FImpl->Connection);
  FImpl->CancelRegistration();
}

bool TFbEvents::Registered() const {
  TMutexLock Guard(FImpl->State->Lock);
  return FImpl->State->Registered;
}

}  // namespace kovira
