// The commodity history check: how one commodity's m_tovar rows are loaded, how one row becomes the text
// that is compared, and the edit list that turns the sender's sequence of rows into a receiver's.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kovira {
class TFbConnection;
class TFbTransaction;
}  // namespace kovira

namespace kovira::tervik {

// One commodity's movements on one database, each row as its compared text, in date and id order.
using TCommodityHistory = std::vector<std::string>;

// The m_tovar rows of commodity AID as compared texts, read in ATransaction (started and committed here).
// Throws on any database error.
TCommodityHistory LoadCommodityHistory(TFbConnection& ADatabase, TFbTransaction& ATransaction, int32_t AID);

// An amount to the nearest thousandth without trailing zeros or thousands separators, with "." as the
// decimal separator and a 0 before it: 12.5 -> "12.5", 0.25 -> "0.25", 0 -> "0", -0.0004 -> "0".
// Sender and receivers format alike, which is all the comparison needs.
std::string FormatAmount(double AValue);

// The compared text of one row: the JSON object of its members in their fixed order, as the JSON writer
// prints it (no blanks).
std::string CommodityRowText(const nlohmann::ordered_json& ARow);

// The edit distance between two histories (each row counts as one symbol; rows are equal when their texts
// are) and, in AOperations, the edits joined with "; " from the first rows to the last: "delete <sender
// row>", "insert <receiver row>", "replace <sender row> -> <receiver row>". Where several edit lists are
// equally short, deletion is preferred over insertion and both over replacement, walking back from the
// last rows. The list holds exactly as many edits as the distance.
// Throws std::runtime_error when the two histories are too long to compare (more than kMaxEditTableCells
// pairs of rows), instead of taking memory the service needs.
constexpr std::size_t kMaxEditTableCells = 64u * 1024u * 1024u;
int32_t LevenshteinDistance(const TCommodityHistory& ASenderRows, const TCommodityHistory& AReceiverRows,
                            std::string& AOperations);

}  // namespace kovira::tervik
