/*
 * Tests the receipt text code. FormatReceiptText turns a JSON job into lines that each end in
 * CRLF, cut to a width. ReadReceiptJob exposes the parsed job. ReceiptTextForLog indents receipt
 * text for the log. WrapLine cuts a line at a byte width, and FormatAmount prints money. Each test
 * runs a table of cases through one function, builds the expected text with the helpers below, and
 * uses SCOPED_TRACE to name the case that fails.
 */
#include "dunvel/devices/receiptjob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovira::dunvel {
namespace {

// Every line gets CRLF, including the last, so an empty vector gives "" and {""} gives "\r\n".
// This matches the formatter, which ends each line it writes.
std::string Lines(const std::vector<std::string>& ALines) {
  std::string text;
  for (const std::string& line : ALines) text += line + "\r\n";
  return text;
}

// A non-positive ATimes gives an empty string. The complexity case uses this to build a job of
// 100,001 empty objects in a short text.
std::string Repeat(const std::string& AText, int ATimes) {
  std::string text;
  for (int i = 0; i < ATimes; ++i) text += AText;
  return text;
}

// The default of 40 matches TLayoutCase::Width, so only the wrapping cases pass a width.
std::string Sep(int AWidth = 40) { return std::string(static_cast<std::size_t>(AWidth), '-'); }

// Width is the byte width handed to FormatReceiptText. Both the separators and the wrapped pieces
// follow it.
struct TLayoutCase {
  const char* Title;
  std::string Job;
  std::vector<std::string> Lines;
  int Width = 40;
};

TEST(ReceiptTextTest, LayoutsOfJobs) {
  // Cyrillic letters are two bytes each in UTF-8.
  const std::string bread = "Хліб житній";  // 11 letters, one blank: 21 bytes
  // Even a job with nothing in it gets both separator lines. The width counts bytes, never
  // splitting a UTF-8 letter. At width 9, "Хліб " is 4×2+1 = 9 bytes, and "житн" stops at 8
  // because the next letter would make 10.
  const std::vector<TLayoutCase> cases = {
      {"the receipt of the example",
       R"({"meta":{"type":"receipt"},"header":{"title":"Sale","date":"01.05","time":"10:15"},
           "content":[{"name":"Bread","amount":"2","price":1.5,"total":3}],
           "footer":{"total":"3.00","cash":"5.00"}})",
       {"Sale", "01.05 10:15", Sep(), "Bread", "2 x 1.50 = 3.00", Sep(), "TOTAL: 3.00", "CASH: 5.00"}},
      {"all header lines in order, card without cash",
       R"({"meta":{"type":"receipt"},"header":{"time":"9:00","title":"T","rro_pointaddr":"Addr",
           "rro_orgname":"Org"},"footer":{"card":"7.10","total":"7.10"}})",
       {"Org", "Addr", "T", " 9:00", Sep(), Sep(), "TOTAL: 7.10", "CARD: 7.10"}},
      {"only content: separators around the generic lines",
       R"({"content":[{"name":"Milk","value":"1"},{"value":"x"}]})",
       {Sep(), "Milk: 1", ": x", Sep()}},
      {"missing members: no total, no name, amount a number, footer without total",
       R"({"meta":{"type":"receipt"},"content":[{"name":"Bread","amount":"2","price":1.5},
           {"amount":2,"price":"3","total":null}],"footer":{}})",
       {Sep(), "Bread", "2 x 1.50", "", " x 0.00 = 0.00", Sep(), "TOTAL: "}},
      {"members of the wrong kind read as empty or absent",
       R"({"meta":{"type":"receipt"},"header":{"title":5,"date":true},"content":{"name":"x"},
           "footer":{"total":3,"cash":null}})",
       {"", " ", Sep(), Sep(), "TOTAL: ", "CASH: "}},
      {"header, content and footer that are not what they should be count as absent",
       R"({"header":"Sale","content":"Bread","footer":[1],"meta":"receipt"})",
       {Sep(), Sep()}},
      {"Receipt with a capital R is the generic layout",
       R"({"meta":{"type":"Receipt"},"content":[{"name":"Bread","amount":"2","price":1.5,"total":3,
           "value":"v"}],"footer":{"total":"3.00","name":"Sum","value":"3.00"}})",
       {Sep(), "Bread: v", Sep(), "Sum: 3.00"}},
      {"meta.type as a number or Boolean selects the generic layout",
       R"({"meta":{"type":5},"footer":{"total":"1"}})",
       {Sep(), Sep(), ": "}},
      {"barcode and QR code lines with header and footer; values may be numbers",
       R"({"meta":{"type":"receipt"},"header":{"barcode":{"value":4820000000001}},
           "footer":{"total":"1","qr":{"value":"https://check/1"}}})",
       {Sep(), Sep(), "TOTAL: 1", "Barcode: 4820000000001", "QR: https://check/1"}},
      {"no barcode without a footer",
       R"({"header":{"barcode":{"value":"123"}},"content":[]})",
       {Sep(), Sep()}},
      {"a footer without header: the QR code but no barcode, and no error",
       R"({"footer":{"name":"a","value":"b","qr":{"value":true}}})",
       {Sep(), Sep(), "a: b", "QR: true"}},
      {"a long header line is cut into pieces of exactly the width",
       R"({"header":{"title":"ABCDEFGHIJKLMNOPQRSTUVWXYZ"}})",
       {"ABCDEFGHIJ", "KLMNOPQRST", "UVWXYZ", Sep(10), Sep(10)},
       10},
      {"a Cyrillic name is cut after half as many letters, never inside a letter",
       R"({"meta":{"type":"receipt"},"content":[{"name":")" + bread + R"(","amount":"1","price":1}]})",
       {Sep(9), "Хліб ", "житн", "ій", "1 x 1.00", Sep(9)},
       9},
      {"control characters in texts become blanks",
       "{\"header\":{\"title\":\"A\\r\\n2026-01-01 [ERROR] forged\\u001b@\"}}",
       {"A  2026-01-01 [ERROR] forged @", Sep(), Sep()}},
  };
  // The whole text is compared, so line order, trailing CRLF and empty lines are all part of what
  // is checked.
  for (const TLayoutCase& c : cases) {
    SCOPED_TRACE(c.Title);
    EXPECT_EQ(FormatReceiptText(c.Job, c.Width), Lines(c.Lines));
  }
}

// A top-level value that is not an object gives no text at all. A parse error or a member of the
// wrong shape gives one line that starts "Error formatting job: ".
TEST(ReceiptTextTest, JobsThatCannotBePrinted) {
  struct TCase {
    std::string Job;
    std::string Text;  // the whole text, or the beginning of an error text
  };
  // The deep case nests the outer object, the content array and 63 more arrays, which makes 65
  // levels: one past the limit of 64.
  const std::vector<TCase> cases = {
      {"[1,2]", ""},
      {"\"text\"", ""},
      {"{\"header\": ", "Error formatting job: [json.exception.parse_error."},
      {"", "Error formatting job: [json.exception.parse_error."},
      {R"({"footer":{"qr":{"value":null}}})",
       R"(Error formatting job: "footer.qr.value" holds null; a string, number or boolean is expected)"},
      {R"({"meta":{"type":{}}})",
       R"(Error formatting job: "meta.type" holds object; a string, number or boolean is expected)"},
      {R"({"content":[{"name":"a"},"b"]})",
       R"(Error formatting job: element 2 of "content" holds string; an object is expected)"},
      // Refused before a tree is built: too deep, or too costly for the length of its text.
      {R"({"content":[)" + std::string(63, '[') + std::string(63, ']') + "]}",
       "Error formatting job: JSON nested deeper than 64 levels"},
      {R"({"header":{},"footer":{"extra":[)" + Repeat("{},", 100000) + "{}]}}",
       "Error formatting job: JSON too complex"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Job);
    std::string text = FormatReceiptText(c.Job, 40);
    // An empty expected text means the output must be empty. Otherwise only the prefix is
    // compared, so the parser's wording after it may change without failing the test.
    if (c.Text.empty())
      EXPECT_EQ(text, "");
    else
      EXPECT_EQ(text.substr(0, c.Text.size()), c.Text) << text;
    // Whether empty, an error or a receipt, the returned text here never holds an LF.
    EXPECT_EQ(text.find('\n'), std::string::npos) << "an error is one line";
  }
}

// The barcode is one line of the receipt: a value that cannot be printed leaves that line out, says so,
// and the rest of the receipt prints.
TEST(ReceiptTextTest, ABarcodeValueThatIsNoTextCostsOnlyItsLine) {
  struct TCase {
    std::string Value;
    std::string Kind;
  };
  // Null, an array and an object are the three kinds the formatter refuses as a barcode value. The
  // problem text names the kind it found.
  for (const TCase& c :
       {TCase{"null", "null"}, TCase{"[1,2]", "array"}, TCase{R"({"code":"1"})", "object"}}) {
    SCOPED_TRACE(c.Value);
    std::vector<std::string> problems;
    const std::string job = R"({"meta":{"type":"receipt"},"header":{"title":"Sale","barcode":{"value":)" +
                            c.Value + R"(}},"footer":{"total":"1","qr":{"value":"q"}}})";
    // Leaving out the barcode costs only its line: the title, the separators, the total and the QR
    // code still print. The refusal goes into the vector passed as the third argument.
    EXPECT_EQ(FormatReceiptText(job, 40, &problems), Lines({"Sale", Sep(), Sep(), "TOTAL: 1", "QR: q"}));
    EXPECT_EQ(problems, std::vector<std::string>{"left out the barcode: \"header.barcode.value\" holds " +
                                                 c.Kind + "; a string, number or boolean is expected"});
    // The parsed job also holds no barcode, so the refusal happens when the job is read, not only
    // when it is formatted.
    EXPECT_FALSE(ReadReceiptJob(job).Barcode);

    // Where no barcode would be printed (no footer), there is nothing to say.
    problems.clear();
    const std::string noFooter = R"({"header":{"barcode":{"value":)" + c.Value + "}}}";
    EXPECT_EQ(FormatReceiptText(noFooter, 40, &problems), Lines({Sep(), Sep()}));
    EXPECT_TRUE(problems.empty());
  }
}

// Below the log line that names its printer, every line of a receipt is indented, and nothing in its
// texts starts a line of its own: a receipt cannot write a line that reads as the service's.
TEST(ReceiptTextTest, AReceiptInTheLogCannotPassForLogLines) {
  struct TCase {
    const char* Title;
    std::string Text;
    std::string Log;
  };
  const std::vector<TCase> cases = {
      {"every line indented, CR LF kept", "Sale\r\n----\r\n", "    Sale\r\n    ----\r\n"},
      {"an empty receipt stays empty", "", ""},
      {"an empty line is indented too", "a\r\n\r\nb\r\n", "    a\r\n    \r\n    b\r\n"},
      {"a forged log line stays inside the receipt", "2026-12-13 08:00:00.000 [ERROR] forged\r\n",
       "    2026-12-13 08:00:00.000 [ERROR] forged\r\n"},
      {"a lone LF or CR breaks no line", "a\nb\rc\r\n", "    a b c\r\n"},
      {"C1 controls and the Unicode line and paragraph separators are blanked",
       "a\xC2\x85"
       "b\xE2\x80\xA8"
       "c\xE2\x80\xA9"
       "d\r\n",
       "    a b c d\r\n"},
      {"letters stay as they are", "Продаж \xC2\xA0\xE2\x80\x94\r\n", "    Продаж \xC2\xA0\xE2\x80\x94\r\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    // Each line gets four blanks in front, and CRLF pairs stay. A lone CR or LF, U+0085 and
    // U+2028/U+2029 each become one blank. Other multibyte characters, such as a no-break space or
    // a dash, pass unchanged.
    EXPECT_EQ(ReceiptTextForLog(c.Text), c.Log);
  }
}

TEST(ReceiptTextTest, WrappingNeverSplitsACharacter) {
  struct TCase {
    std::string Text;
    int Width;
    std::vector<std::string> Pieces;
  };
  // An empty text still yields one empty piece. A character wider than the width, such as the
  // 4-byte emoji at width 3, becomes a piece of its own rather than being cut.
  const std::vector<TCase> cases = {
      {"", 5, {""}},
      {"abc", 3, {"abc"}},
      {"abcdefg", 3, {"abc", "def", "g"}},
      {"АБВ", 3, {"А", "Б", "В"}},  // a 2-byte letter would cross the width
      {"aБc", 2, {"a", "Б", "c"}},
      {"АБ", 1, {"А", "Б"}},  // a letter wider than the width stands alone
      {"x\xF0\x9F\x98\x80y", 3, {"x", "\xF0\x9F\x98\x80", "y"}},  // a 4-byte character
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text + " / " + std::to_string(c.Width));
    EXPECT_EQ(WrapLine(c.Text, c.Width), c.Pieces);
  }
}

// The cases cover rounding of a value just under half a cent, a negative integer, and fixed
// notation: 1e20 prints all 21 digits with no exponent.
TEST(ReceiptTextTest, AmountsHaveTwoDecimalsAndAPoint) {
  EXPECT_EQ(FormatAmount(1.5), "1.50");
  EXPECT_EQ(FormatAmount(0.005), "0.01");  // printf rounding of the nearest double
  EXPECT_EQ(FormatAmount(-2), "-2.00");
  EXPECT_EQ(FormatAmount(1e20), "100000000000000000000.00");
}

}  // namespace
}  // namespace kovira::dunvel
