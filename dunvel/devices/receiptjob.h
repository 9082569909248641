// The receipt job both printers print: a JSON document with meta, header, content and footer, read once
// into plain values, and the text layout of the text-file printer.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kovira::dunvel {

// One element of "content". Texts are the job's UTF-8 bytes as sent; a member of another kind reads as
// empty text, a price or total that is not a number as 0.
struct TReceiptItem {
  std::string Name;
  std::string Amount;  // the quantity as the caller writes it
  double Price = 0;
  bool HasTotal = false;  // the key alone decides, whatever its value; selects the long item line
  double Total = 0;
  std::string Code;   // receipt layout, printed by the ESC/POS printer only
  std::string Value;  // generic layout
};

struct TReceiptJob {
  // False when the text is JSON but not an object: there is nothing to print.
  bool IsObject = false;
  // meta.type is exactly "receipt"; otherwise the generic layout.
  bool ReceiptLayout = false;

  bool HasHeader = false;
  // rro_orgname, rro_pointaddr, title, then "date time", each only when its key is present.
  std::vector<std::string> HeaderLines;
  std::optional<std::string> Barcode;  // header.barcode.value
  // Why a header.barcode.value that is there cannot be read as text (null, an array, an object): the
  // barcode is then left out where it would be printed, and the rest of the receipt printed.
  std::string BarcodeProblem;

  bool HasContent = false;
  std::vector<TReceiptItem> Items;

  bool HasFooter = false;
  std::string FooterTotal;                // receipt layout: always printed
  std::optional<std::string> Cash, Card;  // receipt layout: printed when present
  std::string FooterName, FooterValue;    // generic layout
  std::optional<std::string> Qr;          // footer.qr.value
};

// Reads a job. Throws std::runtime_error with the reason for a text that is not JSON, an element of
// "content" that is not an object, or a null, array or object where meta.type or the QR value must be
// text (a barcode value of that kind only sets BarcodeProblem).
TReceiptJob ReadReceiptJob(const std::string& AJob);

// A price or total as "%1.2f" with a decimal point.
std::string FormatAmount(double AValue);
// "amount x price = total", or "amount x price" for an item without total.
std::string ItemText(const TReceiptItem& AItem);
// The job's text as it may reach a printer or a file: control characters (which would be printer
// commands, or forge lines of a file or the log) become blanks; every other byte stays.
std::string PrintableText(const std::string& AText);
// One line cut into pieces of at most AWidth bytes (AWidth >= 1), the last one shorter. A piece never ends
// inside a UTF-8 character: it ends before a character that would cross the width, unless that character
// alone is wider than AWidth, which then makes a piece of its own. A line that fits is one piece;
// an empty line is one empty piece.
std::vector<std::string> WrapLine(const std::string& AText, int AWidth);

// The text-file printer's receipt: every line followed by CR LF; "" for JSON that is not an object;
// "Error formatting job: " and the reason for a job that cannot be read. What was left out of the receipt
// ("left out the barcode: ...") is added to AProblems when it is given.
std::string FormatReceiptText(const std::string& AJob, int AWidth,
                              std::vector<std::string>* AProblems = nullptr);

// A receipt's text as it stands in the log below the line that names its printer: each of its lines
// indented, and the characters some viewers take for line breaks (C1 controls, U+2028, U+2029) blanked,
// so no receipt line can pass for a log line of its own.
std::string ReceiptTextForLog(const std::string& AText);

}  // namespace kovira::dunvel
