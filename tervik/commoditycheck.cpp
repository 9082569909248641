/*
 * Turns one commodity's m_tovar rows into texts that compare as plain strings, and measures how a
 * receiver's sequence of them differs from the sender's. LoadCommodityHistory formats each amount
 * with FormatAmount and each row with CommodityRowText, so both sides produce identical text for
 * identical rows. LevenshteinDistance fills a full edit table over the two sequences and walks it
 * back from the last cell to list the edits. The load starts and commits the transaction it is
 * given.
 */
#include "tervik/commoditycheck.h"

#include <cmath>
#include <cstdio>
#include <deque>
#include <stdexcept>

#include "fbclient/fbconnection.h"
#include "fbclient/fbquery.h"
#include "fbclient/fbtransaction.h"
#include "framework/jsontext.h"
#include "tervik/replconnection.h"

namespace kovira::tervik {

std::string FormatAmount(double AValue) {
  if (!std::isfinite(AValue)) return std::to_string(AValue);
  // Whole thousandths first, so that rounding happens once and "-0" cannot appear.
  double thousandths = std::round(AValue * 1000.0);
  // For -0.0004 the product rounds to -0, which compares equal to 0, so "0" is returned here
  // instead of "-0.000".
  if (thousandths == 0) return "0";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", thousandths / 1000.0);
  std::string text(buffer);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::string CommodityRowText(const nlohmann::ordered_json& ARow) {
  // Texts read from the database are valid UTF-8; replacing rather than throwing keeps one odd byte from
  // failing the whole check.
  return DumpJson(ARow);
}

int32_t LevenshteinDistance(const TCommodityHistory& ASenderRows, const TCommodityHistory& AReceiverRows,
                            std::string& AOperations) {
  const std::size_t n = ASenderRows.size();
  const std::size_t m = AReceiverRows.size();
  const std::size_t width = m + 1;
  // The table has a cell for every pair of rows; past this size (256 MiB) one request could take the
  // memory the replication itself runs in.
  if ((n + 1) > kMaxEditTableCells / width)
    throw std::runtime_error("Commodity history too long to compare: " + std::to_string(n) + " and " +
                             std::to_string(m) + " rows");
  std::vector<int32_t> d((n + 1) * width);
  auto at = [&](std::size_t i, std::size_t j) -> int32_t& { return d[i * width + j]; };

  // Borders: turning i sender rows into none takes i deletions; turning none into j receiver rows
  // takes j insertions.
  for (std::size_t i = 0; i <= n; ++i) at(i, 0) = static_cast<int32_t>(i);
  for (std::size_t j = 0; j <= m; ++j) at(0, j) = static_cast<int32_t>(j);
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      int32_t cost = ASenderRows[i - 1] == AReceiverRows[j - 1] ? 0 : 1;
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
    }
  }

  std::deque<std::string> edits;
  std::size_t i = n;
  std::size_t j = m;
  // The final branch is reached only with both i and j above zero: on a border the deletion or
  // insertion test always holds.
  while (i > 0 || j > 0) {
    if (i > 0 && at(i - 1, j) + 1 == at(i, j)) {
      edits.push_front("delete " + ASenderRows[i - 1]);
      --i;
    } else if (j > 0 && at(i, j - 1) + 1 == at(i, j)) {
      edits.push_front("insert " + AReceiverRows[j - 1]);
      --j;
    } else {
      // A diagonal step over equal rows costs nothing and adds no edit. For sender [A, B] and
      // receiver [A, C], the distance is 1 and the list is "replace B -> C".
      if (ASenderRows[i - 1] != AReceiverRows[j - 1])
        edits.push_front("replace " + ASenderRows[i - 1] + " -> " + AReceiverRows[j - 1]);
      --i;
      --j;
    }
  }

  AOperations.clear();
  for (const std::string& edit : edits) {
    if (!AOperations.empty()) AOperations += "; ";
    AOperations += edit;
  }
  return at(n, m);
}

TCommodityHistory LoadCommodityHistory(TFbConnection& ADatabase, TFbTransaction& ATransaction, int32_t AID) {
  TCommodityHistory history;
  TFbQuery query(ADatabase, ATransaction);
  try {
    ATransaction.Start();
    query.SetSQL(
        "select tovar_id, tovar_code, cast(date_op as char(10)) as date_op, amount, pos_id, doc_id, "
        "doc_type, "
        "snd_storage, rcv_storage from m_tovar where tovar_id = :ID order by date_op, id");
    query.SetInt64("ID", AID);
    query.Open();
    while (!query.Eof()) {
      nlohmann::ordered_json row;
      row["tovar_id"] = query.FieldByName("tovar_id").AsInt64();
      row["tovar_code"] = query.FieldByName("tovar_code").AsString();
      row["date_op"] = query.FieldByName("date_op").AsString();
      row["amount"] = FormatAmount(query.FieldByName("amount").AsDouble());
      row["pos_id"] = query.FieldByName("pos_id").AsInt64();
      row["doc_id"] = query.FieldByName("doc_id").AsInt64();
      row["doc_type"] = query.FieldByName("doc_type").AsString();
      row["snd_storage"] = query.FieldByName("snd_storage").AsString();
      row["rcv_storage"] = query.FieldByName("rcv_storage").AsString();
      history.push_back(CommodityRowText(row));
      query.Next();
    }
    query.Close();
    ATransaction.Commit();
  } catch (...) {
    // Rolls back before rethrowing, so a failed load leaves no transaction open.
    RollbackQuietly(&ATransaction);
    throw;
  }
  return history;
}

}  // namespace kovira::tervik
