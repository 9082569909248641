// One attachment to a Firebird database through the Firebird 3 client library.
//
// Texts: every text that crosses this layer's API (SQL text, parameter and field values, names, messages) is
// UTF-8. The connection character set ("lc_ctype") only decides how the server reads and writes text on the
// wire; the layer converts between it and UTF-8. Parameters always travel as UTF-8 and are converted by the
// server. Without "lc_ctype" (character set NONE) field values of a column with a declared character set are
// still converted from it, but text without one (columns of NONE) passes as its stored bytes, and the server
// takes the bytes of a literal in the SQL text as they are: carry non-ASCII text in parameters there.
//
// Threads: a connection and every transaction, query and events object made on it are used by one thread at
// a time; a caller that shares them between threads serialises every call with its own lock. The exceptions
// are the events callback (see fbevents.h), which the client library calls on its own delivery thread, and
// Abort, which any thread may call at any time.
//
// Bounded waits: a server that stops answering (its process frozen, its host gone, a network that drops
// packets) holds a call of the client library for as long as the operating system keeps the socket open,
// which can be hours. Three settings bound that:
//   - "connect_timeout" (seconds) bounds each step of Connect: a server that does not take the connection, or
//     takes it and then does not answer, fails Connect after that long. A slow but answering server is not
//     cut off: the time-out applies to each wait for an answer, not to the whole attach.
//   - SetCallTimeout bounds every other call: one that has not returned after that long is broken off as by
//     Abort and raises EFbError "The database did not answer within ..." (IsConnectionLost). Choose it well
//     above the longest statement the caller runs. One watchdog thread per process watches every connection
//     that has a call time-out, and every disconnect; a call costs it no more than a lock and a map entry.
//   - Abort, from another thread, breaks off whatever the connection is doing at once (a disconnect after a
//     second): for a service's stop.
//
// Signals: the client library installs its own SIGTERM and SIGINT handlers at the first attach; a program
// that must stop on SIGTERM installs its handlers before it first connects.
//
// Lifetime: transactions, queries and events objects keep a plain pointer to their connection. Disconnect
// (and the destructor) first releases them: open result sets are closed, registered events cancelled and
// active transactions rolled back. A connection may be destroyed before the objects made on it; they then
// fail with EFbError ("not connected") on every later call, and may still be destroyed.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace kovira {

class TFbTransaction;
class TFbQuery;
class TFbEvents;

class TFbConnection {
 public:
  TFbConnection();
  ~TFbConnection();  // disconnects, ignoring errors
  TFbConnection(const TFbConnection&) = delete;
  TFbConnection& operator=(const TFbConnection&) = delete;

  // The connection string handed to the client library as it stands: "127.0.0.1/3061:/path/db.fdb",
  // "inet://host:port//path", or a bare path (embedded engine). Takes effect at the next Connect.
  void SetDatabaseName(const std::string& AName);
  const std::string& DatabaseName() const { return FDatabaseName; }

  // Connection parameters by their Firebird names, without regard to letter case: "user_name", "password",
  // "lc_ctype", "sql_role_name", "connect_timeout" (seconds; when not set, a connection with a call time-out
  // uses that, rounded up to whole seconds), "page_size" (CreateDatabase only). An empty value removes the
  // parameter. An unknown name raises EFbError at Connect. Take effect at the next Connect.
  void SetParam(const std::string& AName, const std::string& AValue);
  std::string Param(const std::string& AName) const;  // empty when not set
  void ClearParams();

  // Attaches. Raises EFbError with the server's message when the server, the database or the credentials are
  // wrong. Connecting while connected does nothing.
  void Connect();
  // Creates the database named by DatabaseName with the parameters (user_name, password, lc_ctype as the
  // database's default character set, page_size) and leaves it connected. Raises EFbError when it exists.
  void CreateDatabase();
  // Drops the connected database (its file is deleted) and leaves the connection disconnected.
  void DropDatabase();
  // Releases everything made on the connection (see Lifetime) and detaches. When the server is gone, the
  // attachment is released locally and no error is raised. Disconnecting while disconnected does nothing.
  void Disconnect();
  // The connection's own state: true from a successful Connect until Disconnect or a Ping that found the
  // connection lost. It does not ask the server.
  bool Connected() const;
  // Asks the server whether the attachment is alive (one round trip). Returns false when the connection is
  // not connected or was lost; a lost connection is then released locally, so Connected turns false. Other
  // errors raise EFbError.
  bool Ping();

  // Executes one statement without parameters and without a result set (DDL, EXECUTE BLOCK, EXECUTE PROCEDURE
  // without outputs, INSERT...) in a transaction of its own that is committed at once; rolled back when the
  // statement fails. Named parameters are not parsed: the text goes to the server as it stands.
  void ExecuteImmediate(const std::string& ASQL);
  // The same in ATransaction, which must be active and made on this connection; it stays active (a failed
  // statement leaves nothing of itself in it). Prepares, executes and forgets the statement in one round
  // trip, where a query needs three: for texts that run once, such as statements replayed from a log.
  void ExecuteImmediate(TFbTransaction& ATransaction, const std::string& ASQL);

  // The longest a call on this connection (or on a transaction, query or events object made on it) may take
  // before it is broken off: Disconnect and the connection is usable again after a Connect. 0 (the default)
  // waits as long as the server takes. Takes effect at the next call.
  void SetCallTimeout(int AMilliseconds);
  int CallTimeout() const;

  // Breaks off what the connection is doing; the one member that any thread may call at any time, also while
  // the owner's thread is inside a call. That call raises EFbError (IsConnectionLost) at once, even when the
  // server does not answer at all, and so does every later call, Connect included, until Disconnect, which
  // works locally and clears the abort. A Connect in progress cannot be broken off: it ends at its connect
  // time-out, or fails as aborted once attached. Nor can a detach (Disconnect, the destructor, DropDatabase)
  // be broken off at once, as the client library does not bear it: it gets a second to end by itself, and
  // only one that still waits for the server then is broken off. Aborting a disconnected connection makes
  // its next Connect fail. On the server the attachment ends as if its client had gone: an open transaction
  // is rolled back.
  void Abort();
  // True from Abort (or a call broken off by the call time-out) until Disconnect.
  bool Aborted() const;

  // The connection character set in upper case ("WIN1251", "UTF8"), "NONE" when lc_ctype is not set.
  std::string CharSetName() const;

  struct TImpl;  // defined inside the layer; opaque to callers
  TImpl& Impl() const { return *FImpl; }

 private:
  std::string FDatabaseName;
  std::map<std::string, std::string> FParams;  // lower-case name -> value
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace kovira
