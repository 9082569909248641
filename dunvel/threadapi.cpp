#include "dunvel/threadapi.h"

namespace kovira {

THttpServerThread::THttpServerThread(TSharedAppContext* AContext) : TBaseApiThread(AContext) {}

}  // namespace kovira
