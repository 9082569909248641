// A program that loses one object of the Firebird layer while it still holds its handle, for
// fbleakcheck_test: built with AddressSanitizer, its exit shows what LeakSanitizer reports of such a loss.
//
//   fbleakchild MODE WHERE DSN     MODE: none, connection, transaction, query, events; WHERE: main, thread
//
// It connects to DSN as SYSDBA (password from KOVIRA_FB_PASSWORD, as the test fixture), reads one row, loses
// what MODE names on the main thread or on a thread of its own (the allocation's stack then ends in the C
// library or in the C++ library: a suppression by either library's name would hide every leak), and prints
// "lost N bytes" (N: the size of the object lost; 0 for none).
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "fbclient/fbconnection.h"
#include "fbclient/fbevents.h"
#include "fbclient/fbquery.h"
#include "fbclient/fbtransaction.h"
#include "tests/support/firebird_fixture.h"

namespace kovira {
namespace {

void Configure(TFbConnection& AConnection, const std::string& ADsn) {
  const test::TFbServerSettings Settings = test::TFbServerSettings::FromEnvironment();
  AConnection.SetDatabaseName(ADsn);
  AConnection.SetParam("user_name", Settings.User);
  AConnection.SetParam("password", Settings.Password);
}

// Each allocates its object and lets go of the only pointer to it; the names show in a symbolised report.
size_t LoseConnection(const std::string& ADsn) {
  auto* Lost = new TFbConnection;
  Configure(*Lost, ADsn);
  Lost->Connect();
  return sizeof(*Lost);
}

size_t LoseTransaction(TFbConnection& AConnection) {
  auto* Lost = new TFbTransaction(AConnection);
  Lost->Start();
  return sizeof(*Lost);
}

size_t LoseQuery(TFbConnection& AConnection) {
  TFbTransaction Transaction(AConnection);
  Transaction.Start();
  auto* Lost = new TFbQuery(AConnection, Transaction);
  Lost->SetSQL("SELECT RDB$RELATION_ID FROM RDB$DATABASE");
  Lost->Open();
  return sizeof(*Lost);
}

size_t LoseEvents(TFbConnection& AConnection) {
  auto* Lost = new TFbEvents(AConnection);
  Lost->SetNames({"kovira_leak_check"});
  Lost->Register();
  return sizeof(*Lost);
}

[[gnu::noinline]] size_t Lose(const std::string& AMode, TFbConnection& AConnection, const std::string& ADsn) {
  if (AMode == "connection") return LoseConnection(ADsn);
  if (AMode == "transaction") return LoseTransaction(AConnection);
  if (AMode == "query") return LoseQuery(AConnection);
  if (AMode == "events") return LoseEvents(AConnection);
  return 0;
}

// Overwrites the stack below the caller's frame, where the callee that lost an object left the pointer to
// it: LeakSanitizer takes whatever it finds on a thread's stack for a reference.
[[gnu::noinline]] void ClearStack() {
  volatile char Bytes[64 * 1024];
  for (auto& Byte : Bytes) Byte = 0;
}

}  // namespace
}  // namespace kovira

int main(int argc, char** argv) {
  const std::string Where = argc == 4 ? argv[2] : "";
  if (Where != "main" && Where != "thread") {
    std::fprintf(stderr, "usage: %s none|connection|transaction|query|events main|thread DSN\n", argv[0]);
    return 2;
  }
  const std::string Mode = argv[1], Dsn = argv[3];
  try {
    kovira::TFbConnection Connection;
    kovira::Configure(Connection, Dsn);
    Connection.Connect();
    {
      kovira::TFbTransaction Transaction(Connection);
      Transaction.Start();
      kovira::TFbQuery Query(Connection, Transaction);
      Query.SetSQL("SELECT RDB$RELATION_ID FROM RDB$DATABASE");
      Query.Open();
      Transaction.Commit();
    }
    size_t Lost = 0;
    if (Where == "main") {
      Lost = kovira::Lose(Mode, Connection, Dsn);
      kovira::ClearStack();
    } else {
      // The thread's stack is gone at exit, and with it the pointer.
      std::exception_ptr Error;
      std::thread([&] {
        try {
          Lost = kovira::Lose(Mode, Connection, Dsn);
        } catch (...) {
          Error = std::current_exception();
        }
      }).join();
      if (Error) std::rethrow_exception(Error);
    }
    Connection.Disconnect();
    // LeakSanitizer ends the process before the standard streams are flushed.
    std::printf("lost %zu bytes\n", Lost);
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "fbleakchild: %s\n", E.what());
    return 2;
  }
}
