/*
 * Turns a receipt job given as JSON text into printable lines, and a finished receipt into a form
 * for the log. ReadReceiptJob reads the job into a TReceiptJob. It throws on values the whole job
 * depends on and only records a barcode it cannot print. FormatReceiptText lays that job out as
 * header lines, a dashed separator, the items, another separator and the footer, each wrapped to
 * the width with WrapLine and ended with CR LF. ReceiptTextForLog indents such text and blanks its
 * control characters.
 */
#include "dunvel/devices/receiptjob.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "dunvel/jsoninput.h"
#include "framework/jsontext.h"

namespace kovira::dunvel {

namespace {

using nlohmann::json;

// A price or total: only a number counts; anything else is 0.
double NumberMember(const json& AObject, const char* AKey) {
  auto it = AObject.find(AKey);
  // A missing key and a key holding text, e.g. "price": "3.50", both give 0, so such an item
  // prints with 0.00.
  if (it == AObject.end() || !it->is_number()) return 0;
  return it->get<double>();
}

// meta.type, the barcode and the QR value: the text of a string, number or Boolean; nullopt for a null,
// array or object, which cannot be printed.
std::optional<std::string> ScalarText(const json& AValue) {
  switch (AValue.type()) {
    case json::value_t::string:
      return AValue.get<std::string>();
    case json::value_t::boolean:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // dump gives the JSON spelling without quotes: true becomes "true" and 12 stays "12"; only
      // strings are taken with get.
      return AValue.dump();
    default:
      return std::nullopt;
  }
}

std::string ScalarProblem(const json& AValue, const char* APath) {
  // type_name names the JSON kind found, e.g. "null", "array" or "object".
  return std::string("\"") + APath + "\" holds " + AValue.type_name() +
         "; a string, number or boolean is expected";
}

// A value the whole job depends on: one that cannot be printed makes the job fail.
std::string RequiredScalarText(const json& AValue, const char* APath) {
  std::optional<std::string> text = ScalarText(AValue);
  if (!text) throw std::runtime_error(ScalarProblem(AValue, APath));
  return *text;
}

// The member AKey of AObject when it is an object; null otherwise (counts as absent).
const json* ObjectMember(const json& AObject, const char* AKey) {
  auto it = AObject.find(AKey);
  if (it == AObject.end() || !it->is_object()) return nullptr;
  return &*it;
}

}  // namespace

TReceiptJob ReadReceiptJob(const std::string& AJob) {
  json document;
  try {
    document = ParseLimitedJson<json>(AJob);
  } catch (const json::exception& e) {
    // Parse errors become std::runtime_error, which FormatReceiptText catches and turns into its
    // error text.
    throw std::runtime_error(e.what());
  }
  TReceiptJob job;
  // Valid JSON that is not an object, e.g. an array, yields a job with IsObject false and nothing
  // else set; FormatReceiptText prints it as an empty string.
  if (!document.is_object()) return job;
  job.IsObject = true;

  if (const json* meta = ObjectMember(document, "meta")) {
    auto type = meta->find("type");
    // Only the exact text "receipt" picks the receipt layout; any other printable type keeps the
    // name-and-value layout, while an array, object or null here fails the whole job.
    if (type != meta->end()) job.ReceiptLayout = RequiredScalarText(*type, "meta.type") == "receipt";
  }

  if (const json* header = ObjectMember(document, "header")) {
    job.HasHeader = true;
    for (const char* key : {"rro_orgname", "rro_pointaddr", "title"})
      if (header->contains(key)) job.HeaderLines.push_back(StringMember(*header, key));
    // Date and time share one line, joined by a space, as soon as either key is present.
    if (header->contains("date") || header->contains("time"))
      job.HeaderLines.push_back(StringMember(*header, "date") + " " + StringMember(*header, "time"));
    if (const json* barcode = ObjectMember(*header, "barcode")) {
      auto value = barcode->find("value");
      if (value != barcode->end()) {
        // The barcode is one line of the receipt: a value that cannot be printed costs that line only.
        job.Barcode = ScalarText(*value);
        // The barcode stays unset with its problem recorded; FormatReceiptText reports that
        // problem only when the job has a footer and the caller passed a list.
        if (!job.Barcode)
          job.BarcodeProblem = "left out the barcode: " + ScalarProblem(*value, "header.barcode.value");
      }
    }
  }

  auto content = document.find("content");
  if (content != document.end() && content->is_array()) {
    job.HasContent = true;
    std::size_t number = 0;
    for (const json& element : *content) {
      ++number;
      // The count starts at 1, so a string as the second element fails the whole job with "element
      // 2 of "content" holds string".
      if (!element.is_object())
        throw std::runtime_error("element " + std::to_string(number) + " of \"content\" holds " +
                                 element.type_name() + "; an object is expected");
      TReceiptItem item;
      item.Name = StringMember(element, "name");
      item.Amount = StringMember(element, "amount");
      item.Price = NumberMember(element, "price");
      // HasTotal follows the key alone: a "total" that is not a number still prints " = 0.00".
      item.HasTotal = element.contains("total");
      item.Total = NumberMember(element, "total");
      item.Code = StringMember(element, "code");
      item.Value = StringMember(element, "value");
      job.Items.push_back(std::move(item));
    }
  }

  if (const json* footer = ObjectMember(document, "footer")) {
    job.HasFooter = true;
    job.FooterTotal = StringMember(*footer, "total");
    if (footer->contains("cash")) job.Cash = StringMember(*footer, "cash");
    if (footer->contains("card")) job.Card = StringMember(*footer, "card");
    job.FooterName = StringMember(*footer, "name");
    job.FooterValue = StringMember(*footer, "value");
    if (const json* qr = ObjectMember(*footer, "qr")) {
      auto value = qr->find("value");
      if (value != qr->end()) job.Qr = RequiredScalarText(*value, "footer.qr.value");
    }
  }
  return job;
}

std::string FormatAmount(double AValue) {
  // The process never changes its C locale, so the separator is always a decimal point.
  char buffer[400];  // the largest double has 309 digits before the point
  // Two decimals, rounded: 3.456 gives "3.46" and 2 gives "2.00".
  std::snprintf(buffer, sizeof buffer, "%1.2f", AValue);
  return buffer;
}

std::string ItemText(const TReceiptItem& AItem) {
  // E.g. amount "2", price 3.5 and total 7 give "2 x 3.50 = 7.00".
  std::string text = AItem.Amount + " x " + FormatAmount(AItem.Price);
  if (AItem.HasTotal) text += " = " + FormatAmount(AItem.Total);
  return text;
}

std::string PrintableText(const std::string& AText) {
  std::string text = AText;
  for (char& c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are kept, so UTF-8 text passes through, while tabs and line ends become
    // spaces and cannot break the receipt's lines.
    if (byte < 0x20 || byte == 0x7F) c = ' ';
  }
  return text;
}

std::vector<std::string> WrapLine(const std::string& AText, int AWidth) {
  // A width below 1 counts as 1, the same clamp the separator uses.
  const std::size_t width = AWidth < 1 ? 1 : static_cast<std::size_t>(AWidth);
  if (AText.size() <= width) return {AText};
  const auto continuation = [&](std::size_t APos) {
    return APos < AText.size() && (static_cast<unsigned char>(AText[APos]) & 0xC0) == 0x80;
  };
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (AText.size() - start > width) {
    std::size_t end = start + width;
    while (end > start && continuation(end)) --end;  // back to the start of the character at the cut
    if (end == start) {
      // One character wider than the whole width: it goes alone rather than being split.
      end = start + 1;
      while (continuation(end)) ++end;
    }
    pieces.push_back(AText.substr(start, end - start));
    start = end;
  }
  if (start < AText.size()) pieces.push_back(AText.substr(start));
  return pieces;
}

std::string FormatReceiptText(const std::string& AJob, int AWidth, std::vector<std::string>* AProblems) {
  std::vector<std::string> lines;
  const auto addWrapped = [&](const std::string& AText) {
    for (std::string& piece : WrapLine(PrintableText(AText), AWidth)) lines.push_back(std::move(piece));
  };
  const std::string separator(static_cast<std::size_t>(AWidth < 1 ? 1 : AWidth), '-');
  try {
    TReceiptJob job = ReadReceiptJob(AJob);
    if (!job.IsObject) return std::string();
    for (const std::string& line : job.HeaderLines) addWrapped(line);
    lines.push_back(separator);
    for (const TReceiptItem& item : job.Items) {
      if (job.ReceiptLayout) {
        addWrapped(item.Name);
        addWrapped(ItemText(item));
      } else {
        addWrapped(item.Name + ": " + item.Value);
      }
    }
    lines.push_back(separator);
    if (job.HasFooter) {
      if (job.ReceiptLayout) {
        addWrapped("TOTAL: " + job.FooterTotal);
        if (job.Cash) addWrapped("CASH: " + *job.Cash);
        if (job.Card) addWrapped("CARD: " + *job.Card);
      } else {
        addWrapped(job.FooterName + ": " + job.FooterValue);
      }
      // The barcode, though read from the header, is printed or reported only when the job has a
      // footer.
      if (job.Barcode) {
        addWrapped("Barcode: " + *job.Barcode);
      } else if (!job.BarcodeProblem.empty() && AProblems != nullptr) {
        AProblems->push_back(job.BarcodeProblem);
      }
      if (job.Qr) addWrapped("QR: " + *job.Qr);
    }
  } catch (const std::exception& e) {
    // Any failure replaces the whole receipt with this one text; lines built so far are dropped.
    return "Error formatting job: " + PrintableText(e.what());
  }
  std::string text;
  // Every line, the last included, ends in CR LF.
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

std::string ReceiptTextForLog(const std::string& AText) {
  static const std::string kIndent = "    ";
  std::string out;
  out.reserve(AText.size() + AText.size() / 8 + kIndent.size());
  bool lineStart = true;
  for (std::size_t i = 0; i < AText.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(AText[i]);
    // Only CR directly followed by LF counts as a line end; a lone CR or LF falls to the control
    // case below and becomes a space.
    if (c == '\r' && i + 1 < AText.size() && AText[i + 1] == '\n') {  // the receipt's own line ends
      // An empty receipt line still gets its indent, so every log line starts with four spaces.
      if (lineStart) out += kIndent;
      out += "\r\n";
      ++i;
      lineStart = true;
      continue;
    }
    if (lineStart) out += kIndent;
    lineStart = false;
    const unsigned char next = i + 1 < AText.size() ? static_cast<unsigned char>(AText[i + 1]) : 0;
    const unsigned char third = i + 2 < AText.size() ? static_cast<unsigned char>(AText[i + 2]) : 0;
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F
      out += ' ';
      ++i;
    } else if (c == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) {  // U+2028, U+2029
      // All three bytes of the character become one space, and the index skips the two that
      // follow.
      out += ' ';
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace kovira::dunvel
