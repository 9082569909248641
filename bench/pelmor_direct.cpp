// The baselines of bench/pelmor.sh: the statements pelmor runs for one request, run in a loop through our
// own Firebird layer on one connection, without HTTP and without JSON. Each iteration does what a database
// worker does for a request: the read-only transaction started, the statement executed and read to its end,
// the transaction committed. "anew" prepares the statement in every iteration, on a new query; "prepared"
// prepares it once and keeps it, as a worker that keeps its statements does.
//
// Usage: pelmor_direct DSN byid|list SECONDS [anew|prepared]   (default anew)
// The password comes from KOVIRA_FB_PASSWORD (default "masterkey"), the user is SYSDBA. Prints
// "<requests> requests in <seconds> s: <rate> req/s".
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "fbclient/fbconnection.h"
#include "fbclient/fberror.h"
#include "fbclient/fbquery.h"
#include "fbclient/fbtransaction.h"

int main(int argc, char** argv) {
  using namespace kovira;
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s DSN byid|list SECONDS [anew|prepared]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[2];
  const bool keepPrepared = argc == 5 && std::string(argv[4]) == "prepared";
  const double seconds = std::atof(argv[3]);
  const char* password = std::getenv("KOVIRA_FB_PASSWORD");
  const bool byId = mode == "byid";
  const std::string sql = byId ? "SELECT * FROM R_CONTRAGENTS WHERE ID = :ID" : "SELECT * FROM R_CONTRAGENTS";

  try {
    TFbConnection connection;
    connection.SetDatabaseName(argv[1]);
    connection.SetParam("user_name", "SYSDBA");
    connection.SetParam("password", password != nullptr && *password != '\0' ? password : "masterkey");
    connection.SetParam("lc_ctype", "UTF8");
    connection.Connect();
    // Read-only, as pelmor reads.
    TFbTransaction transaction(connection);
    transaction.SetReadOnly(true);

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(seconds));
    int64_t requests = 0;
    std::size_t bytes = 0;  // keeps the reads from being optimised away
    TFbQuery kept(connection, transaction);
    kept.SetSQL(sql);
    while (Clock::now() < end) {
      std::optional<TFbQuery> fresh;
      if (!keepPrepared) fresh.emplace(connection, transaction);
      TFbQuery& query = keepPrepared ? kept : *fresh;
      if (!transaction.Active()) transaction.Start();
      if (!keepPrepared) query.SetSQL(sql);
      if (byId) query.SetParam("ID", 1);
      for (query.Open(); !query.Eof(); query.Next())
        for (int32_t i = 0; i < query.FieldCount(); ++i) bytes += query.Field(i).AsString().size();
      query.Close();
      transaction.Commit();
      ++requests;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%lld requests in %.2f s: %.0f req/s (%zu bytes read)\n", static_cast<long long>(requests),
                elapsed, requests / elapsed, bytes);
  } catch (const EFbError& E) {
    std::fprintf(stderr, "pelmor_direct: %s\n", E.what());
    return 1;
  }
  return 0;
}
