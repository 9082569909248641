#include "pelmor/threadapi.h"

#include "pelmor/pelmorconfig.h"

namespace kovira {

THttpServerThread::THttpServerThread(TDBWorkerThread* ADBWorker, TSharedAppContext* AContext)
    : TBaseApiThread(AContext), FDBWorker(ADBWorker) {}

bool THttpServerThread::Authenticate(THttpRequest& ARequest, std::string& AUserRole, std::string& AError) {
  return AuthenticateApiKey(ARequest, Config().ApiKey, AUserRole, AError);
}

}  // namespace kovira
