#include "fbclient/fbmetadata.h"

#include "fbclient/fbquery.h"

namespace kovira {

std::vector<std::string> TableColumns(TFbConnection& AConnection, TFbTransaction& ATransaction,
                                      const std::string& ATableName) {
  TFbQuery Query(AConnection, ATransaction);
  // System table names are CHAR(31/63): TRIM makes the comparison and the result free of the padding.
  Query.SetSQL(
      "SELECT TRIM(RDB$FIELD_NAME) AS NAME FROM RDB$RELATION_FIELDS "
      "WHERE RDB$RELATION_NAME = :TABLE_NAME ORDER BY RDB$FIELD_POSITION");
  Query.SetString("TABLE_NAME", ATableName);
  std::vector<std::string> Columns;
  for (Query.Open(); !Query.Eof(); Query.Next()) Columns.push_back(Query.Field(0).AsString());
  Query.Close();
  return Columns;
}

}  // namespace kovira
