#include "fbclient/fberror.h"

#include <ibase.h>

#include <algorithm>

namespace kovira {

EFbError::EFbError(const std::string& AMessage, int32_t ASqlCode, std::vector<int64_t> AGdsCodes,
                   std::string ASqlState)
    : std::runtime_error(AMessage),
      FSqlCode(ASqlCode),
      FGdsCodes(std::move(AGdsCodes)),
      FSqlState(std::move(ASqlState)) {}

EFbError EFbError::ConnectionLost(const std::string& AMessage, std::vector<int64_t> AGdsCodes) {
  EFbError Error(AMessage, 0, std::move(AGdsCodes));
  Error.FConnectionLost = true;
  return Error;
}

bool EFbError::HasGdsCode(int64_t ACode) const {
  return std::find(FGdsCodes.begin(), FGdsCodes.end(), ACode) != FGdsCodes.end();
}

bool EFbError::IsConnectionLost() const {
  if (FConnectionLost) return true;
  // The codes with which the client reports a connection that no longer carries requests: the network broke,
  // the server or the database was shut down, or the attachment was killed (DELETE FROM MON$ATTACHMENTS).
  static const int64_t LostCodes[] = {
      isc_network_error,      isc_net_read_err, isc_net_write_err,   isc_conn_lost,
      isc_lost_db_connection, isc_shutdown,     isc_att_shutdown,    isc_net_server_shutdown,
      isc_bad_db_handle,      isc_shutinprog,   isc_net_connect_err,
  };
  for (int64_t Code : LostCodes)
    if (HasGdsCode(Code)) return true;
  return false;
}

bool EFbError::IsConflict() const {
  // A read in a transaction without record versions reports its conflict as isc_deadlock with
  // isc_read_conflict; writers report isc_lock_conflict or isc_update_conflict, also under isc_deadlock.
  static const int64_t ConflictCodes[] = {isc_deadlock, isc_lock_conflict, isc_update_conflict,
                                          isc_read_conflict, isc_lock_timeout};
  for (int64_t Code : ConflictCodes)
    if (HasGdsCode(Code)) return true;
  return false;
}

}  // namespace kovira
