// The dunvel API thread. Until its token authentication exists it keeps the framework's Authenticate,
// which refuses every request with 401.
#pragma once

#include "framework/basethreadapi.h"

namespace kovira {

class THttpServerThread : public TBaseApiThread {
 public:
  // AContext is not owned and outlives the thread; the main worker stops this thread before freeing it.
  explicit THttpServerThread(TSharedAppContext* AContext);
};

}  // namespace kovira
