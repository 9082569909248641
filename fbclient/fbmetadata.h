// Questions about a database's structure answered from its system tables.
#pragma once

#include <string>
#include <vector>

namespace kovira {

class TFbConnection;
class TFbTransaction;

// The column names of the table or view ATableName, in column order. The name is compared as stored in the
// database: an unquoted name is stored in upper case, so "r_categories" finds nothing that "R_CATEGORIES"
// would not; a table that does not exist gives an empty list. Runs in ATransaction, which must be active.
std::vector<std::string> TableColumns(TFbConnection& AConnection, TFbTransaction& ATransaction,
                                      const std::string& ATableName);

}  // namespace kovira
