// HTTP/1.1 server stand-in: one handler for all requests, each connection served on a thread of its own,
// with the limits a service facing untrusted clients needs: connections in all and per address (where a
// connection that only waits for a request gives way to a new one), an idle time-out, deadlines for a
// request's head and body however slowly they trickle in, a decision on each request before its body is
// read, per-request and process-wide caps on buffered bodies, and a stop that waits for handlers a bounded
// time.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kovira {

struct TUploadedFile {
  std::string FieldName;
  std::string FileName;
  std::string ContentType;
  std::string Data;
};

struct THttpRequest {
  std::string Method;    // as sent ("GET", "get", ...)
  std::string Url;       // the request target exactly as received in the request line, query string included
  std::string ClientIP;  // dotted IPv4 text ("127.0.0.1"); other families as their usual text
  std::vector<std::pair<std::string, std::string>> Headers;  // as received
  std::string Body;  // the raw body as received, whatever its content type
  // Parsed from a urlencoded or multipart body only when the admission asked for it (ParseForm);
  // Body holds the same bytes unparsed.
  std::vector<std::pair<std::string, std::string>> FormFields;
  std::vector<TUploadedFile> Files;  // multipart file parts, in arrival order
  // Whatever the admission left for the handler (THttpAdmission::Context); empty without an admission.
  std::any Context;
  // Set by the server while the handler runs: whether the client's connection is still open. Empty for a
  // request that came from no connection.
  std::function<bool()> ConnectionOpen;

  // Header value by name without regard to case; empty when absent.
  std::string Header(const std::string& AName) const;
  bool HasHeader(const std::string& AName) const;
  // First form field of that exact name; empty when absent.
  std::string FormField(const std::string& AName) const;
  // Whether the client still waits for the reply: false once it has closed or reset its connection (a
  // client that gave up). May be asked during the handler only; true when the server cannot tell.
  bool ClientConnected() const { return !ConnectionOpen || ConnectionOpen(); }
};

struct THttpResponse {
  int StatusCode = 200;
  std::string ContentType;  // sent as Content-Type when not empty
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;  // extra headers
  void SetHeader(const std::string& AName, const std::string& AValue);
};

// The decision on one request, made as soon as its request line and headers are in and before a byte of
// its body is read.
struct THttpAdmission {
  // Answers at once with AReply: the body is never read, no "100 Continue" is sent, the handler is not
  // called, and a connection that announced a body is closed after the reply.
  void Refuse(THttpResponse AReply) {
    Refused = true;
    Reply = std::move(AReply);
  }
  bool Refused = false;
  THttpResponse Reply;
  // The cap on this request's body; a larger one gets 413 and its connection is closed.
  std::size_t BodyLimit = 0;
  // Also parse a urlencoded or multipart body into FormFields and Files (Body keeps the raw bytes).
  bool ParseForm = false;
  // How many times its length the body costs once it is in, while its request is handled (a body read
  // into a tree costs the tree besides), counted against THttpServerOptions::MaxBufferedBytes; at least
  // 1. While it arrives it costs what has arrived (twice when parsed as a form): never what it announces.
  std::size_t BodyCost = 1;
  // Seconds the whole body may take from the end of the headers; 0 = no bound but the pace
  // (THttpServerOptions::MinBodyBytesPerSecond), for uploads that are large by nature. Starts as
  // THttpServerOptions::BodyTimeoutSeconds.
  unsigned BodySeconds = 0;
  // Handed to the handler as THttpRequest::Context and destroyed once the request is answered: when its
  // handler has returned, before the reply is sent, or with a refusal (the body was refused, the client
  // went away).
  std::any Context;
};

// Called once per admitted request, on that connection's own thread, after the whole body has arrived;
// many calls run at once. An exception escaping it is answered 500 with a JSON error body.
using THttpHandler = std::function<void(THttpRequest& ARequest, THttpResponse& AResponse)>;
// Called once per request when its headers are in (THttpRequest holds method, URL, headers and client
// address; no body yet), on the connection's thread. An exception escaping it is answered 500.
// AAdmission.BodyLimit starts as THttpServerOptions::MaxBodyBytes.
using THttpAdmit = std::function<void(THttpRequest& ARequest, THttpAdmission& AAdmission)>;
// What the server reports itself (refused connections, the HTTP library's messages, handlers that outlive
// a stop). ALevel: 0 debug, 1 info, 2 warning, 3 error. Texts from clients in it went through LogInput.
using THttpLogger = std::function<void(int ALevel, const std::string& AText)>;

struct THttpServerOptions {
  uint16_t Port = 0;        // 0 = any free port (see THttpServer::Port)
  std::string BindAddress;  // empty = all IPv4 addresses
  // false: the server opens no listening socket and serves only what AddConnection hands it (a harness
  // that drives the whole request path through a socket pair, with no network).
  bool Listen = true;
  // The body cap of a request whose admission keeps it.
  std::size_t MaxBodyBytes = 16u << 20;
  // Request bodies and parsed form data held in memory at one time, across all connections: what has
  // arrived of each body (twice for a parsed form: raw and parsed), and from its last byte until its
  // request is answered as many times its length as its admission's BodyCost. A request beyond it gets
  // 503 with Retry-After, and its connection is closed.
  std::size_t MaxBufferedBytes = 512u << 20;
  // Connections served at once. Start takes at most half the process's open-file limit, so the server
  // never runs the process out of descriptors.
  unsigned MaxConnections = 512;
  // Connections from one client address at once (0 = no limit).
  unsigned MaxConnectionsPerAddress = 64;
  // A new connection that finds its address's limit full, or the server's, takes the slot of a
  // connection that only waits for a request's line and headers (a new one, or a kept-alive one between
  // requests once its client has taken the last answer, whether or not its next head has begun): the one
  // of its address, or of any address, that has waited longest. That one is closed without an answer, and
  // reported as a slow client (LogRefusal) when it had sent part of a head. A connection whose request was
  // admitted (its body arriving, its handler running, its reply going out or not yet taken by its client)
  // keeps its slot: with no connection waiting, the new one is closed at once, before anything is read.
  // So a client cannot hold slots by sending slowly, however often it comes back.
  // A connection waiting for a request's line and headers that sends nothing for this long is closed
  // without an answer (0 = never): counted from its opening, from when its client took the last answer, or
  // from its last byte. While answers are held to a pace (below), one that does not take them is closed
  // by that pace; otherwise (and where the kernel does not count a connection's bytes) the HTTP library's
  // own time-out applies instead, counted from its last read or write on the socket.
  unsigned IdleTimeoutSeconds = 30;
  // The idle time-out restarts at every byte, so a client that trickles meets bounds of its own. A
  // request's line and headers must be in within HeadTimeoutSeconds of the connection's opening (on a
  // kept-alive connection, of the moment its client has taken the previous answer, all of it having left
  // the server's side); past it the connection is closed without an answer (0 = no bound).
  unsigned HeadTimeoutSeconds = 30;
  // A body must come at MinBodyBytesPerSecond at least: it may fall BodySlackSeconds behind that pace (a
  // slow start, a pause), and what comes ahead of it makes up for no more than that (0 for either = no
  // bound). Answers are held to the same pace once a client leaves some waiting on the server's side (it
  // reads slowly, or sends requests faster than it reads their answers): one that falls that far behind
  // is closed, reported as a slow client. Any connection cut off while its client still has bytes to take
  // is reset, so that they do not stay queued in the kernel.
  std::size_t MinBodyBytesPerSecond = 4096;
  unsigned BodySlackSeconds = 30;
  // A whole body must be in within this many seconds of its headers (0 = no bound), unless its admission
  // sets its own (THttpAdmission::BodySeconds). A body late for its pace or for this gets 408, and its
  // connection is closed.
  unsigned BodyTimeoutSeconds = 120;
  // Stack of each connection's thread: handlers run on it.
  std::size_t ThreadStackSize = 1u << 20;
  // How long Stop waits, in all, for running handlers and for replies still being sent.
  int StopWaitMilliseconds = 5000;
  // Asked for every new connection with the client's address; false closes it before anything is read.
  // Refusals are counted (RefusedConnections) and reported at most once a minute, never one line each.
  std::function<bool(const std::string& AClientIP)> AcceptClient;
  THttpAdmit Admit;  // empty = every request admitted with MaxBodyBytes, no form parsing
  THttpLogger Log;   // empty = nothing reported
  // Told of each client the server cuts off for being too slow, or because it only waited when a new
  // connection needed its slot, with its address and a warning line (texts from the client in it went
  // through LogInput), so that the caller can log it within that address's budget. Called on a
  // connection's thread, the server's own watch or the thread that takes new connections; never after
  // Stop began.
  // Empty: the lines go to Log, ten a minute at most.
  std::function<void(const std::string& AClientIP, const std::string& AText)> LogRefusal;
};

class THttpServer {
 public:
  THttpServer(THttpServerOptions AOptions, THttpHandler AHandler);
  ~THttpServer();  // stops
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // Returns once the server listens; false with AError set when it cannot (port taken, no permission).
  bool Start(std::string* AError = nullptr);
  // Serves ASocket, an open stream socket, as a connection accepted from the IPv4 address AClientIP, with
  // every limit and check of an accepted one (AcceptClient included). The server owns the socket from
  // this call on, also when it answers false (not running, refused, out of resources).
  bool AddConnection(int ASocket, const std::string& AClientIP);
  // Stops accepting, then waits up to StopWaitMilliseconds until every handler in progress has returned
  // and its reply was sent. Requests that reach their admission or handler after Stop began are answered
  // 503 and their connections closed. A handler still running when the time is up is left to finish:
  // what it returns into stays alive, its reply is still sent, and the server's last resources are freed
  // once it has returned (LingeringServers counts such servers until then). Idempotent; safe to call
  // when never started. REQUIRES: not called from inside a handler (it would wait for itself).
  void Stop();
  bool Running() const;   // true from a successful Start until Stop begins
  uint16_t Port() const;  // the port actually listened on

  unsigned ConnectionLimit() const;     // what Start chose from MaxConnections and the open-file limit
  unsigned Connections() const;         // connections open right now
  uint64_t RefusedConnections() const;  // connections AcceptClient refused
  std::size_t BufferedBytes() const;    // request bodies and parsed forms held right now

  // Servers whose Stop gave up on a handler that has not returned yet.
  static int LingeringServers();

 private:
  struct TImpl;
  std::shared_ptr<TImpl> FImpl;  // shared with the clean-up of a stop that had to leave handlers running
};

}  // namespace kovira
