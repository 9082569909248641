// The one exception type of the Firebird layer. Every failure reported by the Firebird client (and every
// misuse of this layer that the layer itself detects, such as an unknown parameter name) arrives as EFbError.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovira {

class EFbError : public std::runtime_error {
 public:
  // AMessage is shown as it stands (what()); AGdsCodes are the error codes of the status vector in order,
  // empty for errors raised by this layer itself.
  explicit EFbError(const std::string& AMessage, int32_t ASqlCode = 0, std::vector<int64_t> AGdsCodes = {},
                    std::string ASqlState = {});
  // An error of this layer that leaves the connection unusable (a call broken off by Abort or by the call
  // time-out); AGdsCodes are those of the failed call, if any.
  static EFbError ConnectionLost(const std::string& AMessage, std::vector<int64_t> AGdsCodes = {});

  // The legacy SQLCODE derived from the status (for example -204 for an unknown table, -803 for a duplicate
  // key); 0 when the error did not come from Firebird.
  int32_t SqlCode() const { return FSqlCode; }
  // The first GDS code of the status vector (the primary error), 0 when none.
  int64_t GdsCode() const { return FGdsCodes.empty() ? 0 : FGdsCodes.front(); }
  // Every GDS code of the status vector, primary first.
  const std::vector<int64_t>& GdsCodes() const { return FGdsCodes; }
  bool HasGdsCode(int64_t ACode) const;
  // The five-character SQLSTATE ("42S02"), empty when unknown.
  const std::string& SqlState() const { return FSqlState; }

  // True when the error means that the connection to the server is gone (network read or write error, lost
  // connection, server or database shut down, attachment killed). A worker reconnects on these; any other
  // error concerns the statement and the connection stays usable.
  bool IsConnectionLost() const;
  // True when the statement met a row that another, still active transaction has written (a lock, update or
  // read conflict, or a deadlock): nothing is wrong with the statement or the connection, and the same work
  // may succeed once that transaction has ended.
  bool IsConflict() const;

 private:
  int32_t FSqlCode;
  std::vector<int64_t> FGdsCodes;
  std::string FSqlState;
  bool FConnectionLost = false;
};

}  // namespace kovira
