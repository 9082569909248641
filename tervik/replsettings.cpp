#include "tervik/replsettings.h"

namespace kovira::tervik {

// GapGraceMs (used only where the monitoring tables hide the other attachments) defaults to 2 s: measured
// against overlapping writers on one server, a row arrived up to 0.3 s after the rows above it had been
// committed (its writer had taken the id, but not yet stored the row); the grace is several times that, and
// delays only the rows behind an id whose writer rolled back. A writer stalled longer than that inside its
// insert loses its row on such a connection.

// The defaults of TReplicationSettings' bounded waits, and why:
// - ConnectTimeout 3 s: the stop of the service must end within 5 s, and a connection attempt (the worker's
//   or an executor's) cannot be broken off, only timed out. The time-out holds for each answer of an attach,
//   not for the whole of it, so a slow but answering network still connects.
// - SenderCallTimeoutMs 10 s: a healthy sender answers the worker's ping, the set-up's and history check's
//   statements, and an executor's reads of one batch, records of its progress and clean-ups of a bounded
//   number of rows, well within a second; a sender silent for ten of the worker's once-a-second pings is
//   taken as gone and connected again, and an executor's work on it pauses no longer than that. An API
//   request waits at most half of it for the connection and then this long for its own call, so it
//   answers within 15 s, before the usual HTTP clients give up.
// - ReceiverCallTimeoutMs 30 s: a replayed statement (a table without a key is matched by a scan) or the
//   commit of a large batch may take seconds; past this the batch fails and is replayed later.

// The batch bounds, BatchRows 5000 and BatchBytes 4 MiB: a batch costs three commits and a read of the log
// (tens of milliseconds together), which 5,000 statements of the usual size (one row of a shop's table, a
// few hundred bytes) make small beside their own work, while the bytes bound the memory of a batch of long
// statements; an executor holds one batch at a time, so three receivers replaying a backlog of any size take
// some tens of megabytes. A batch is also done within seconds, so that a stop need not break it off.
static_assert(kDefaultConnectTimeout * 1000 < 5000);

int64_t RetryDelayMs(int32_t ARetryInterval) {
  return ARetryInterval > 0 ? static_cast<int64_t>(ARetryInterval) * 1000 : 10000;
}

int64_t IdleLimitMs(int32_t AIdleTimeout) {
  // Held unsigned like the original setting's 32-bit millisecond count, so that a negative time-out still
  // means several weeks; a positive one is never cut short by the 32 bits.
  if (AIdleTimeout < 0) return static_cast<uint32_t>(static_cast<int64_t>(AIdleTimeout) * 1000);
  return static_cast<int64_t>(AIdleTimeout) * 1000;
}

}  // namespace kovira::tervik
