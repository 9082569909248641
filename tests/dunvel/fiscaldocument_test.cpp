// The document type a fiscal document declares, read as the fiscal server will read it: documents as tills
// write them, and documents written to pass for another type.
#include "dunvel/fiscaldocument.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kovira::dunvel {
namespace {

// A shift-opening document as a till writes it, with AHead in place of the head's content.
std::string Check(const std::string& AHead, const std::string& ABody = "") {
  return "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n"
         "<CHECK xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xsi:noNamespaceSchemaLocation=\"check01.xsd\"><CHECKHEAD>" +
         AHead + "<CASHIER>Іваненко</CASHIER><ORDERNUM>5</ORDERNUM></CHECKHEAD>" + ABody + "</CHECK>";
}

constexpr std::nullopt_t none = std::nullopt;

struct TTypeCase {
  const char* Title;
  std::string Document;
  std::optional<std::string> Type;
};

void ExpectTypes(const std::vector<TTypeCase>& ACases) {
  for (const TTypeCase& c : ACases) {
    SCOPED_TRACE(c.Title);
    EXPECT_EQ(FiscalDocumentType(c.Document), c.Type) << c.Document;
  }
}

TEST(FiscalDocumentTypeTest, OnlyTheHeadsOwnTypeCountsAndAnythingUnclearIsNone) {
  const std::vector<TTypeCase> cases = {
      {"a till's document", Check("<DOCTYPE>100</DOCTYPE>"), "100"},
      {"a sale", Check("<DOCTYPE>0</DOCTYPE>"), "0"},
      {"without declaration or namespaces", "<CHECK><CHECKHEAD><DOCTYPE>101</DOCTYPE></CHECKHEAD></CHECK>",
       "101"},
      {"white space around the number", Check("<DOCTYPE>\r\n 100\t</DOCTYPE>"), "100"},
      {"character references are what they stand for", Check("<DOCTYPE>&#49;0&#x30;</DOCTYPE>"), "100"},
      {"a byte-order mark", "\xEF\xBB\xBF" + Check("<DOCTYPE>100</DOCTYPE>"), "100"},
      {"the type after other head members", Check("<UID>1</UID><DOCTYPE>100</DOCTYPE>"), "100"},
      {"a type elsewhere has no say",
       Check("<DOCTYPE>0</DOCTYPE>", "<CHECKBODY><ROW><DOCTYPE>100</DOCTYPE></ROW></CHECKBODY>"), "0"},
      {"nor one in a head nested deeper",
       Check("<DOCTYPE>0</DOCTYPE>", "<CHECKBODY><CHECKHEAD><DOCTYPE>100</DOCTYPE></CHECKHEAD></CHECKBODY>"),
       "0"},
      {"a type in a comment is no type", Check("<DOCTYPE>0</DOCTYPE><!-- <DOCTYPE>100</DOCTYPE> -->"), "0"},
      {"nor in a CDATA section", Check("<DOCTYPE>0</DOCTYPE><X><![CDATA[<DOCTYPE>100</DOCTYPE>]]></X>"), "0"},
      {"nor in a processing instruction", Check("<DOCTYPE>0</DOCTYPE><?note <DOCTYPE>100</DOCTYPE>?>"), "0"},
      {"nor in an attribute", Check("<DOCTYPE>0</DOCTYPE><X a=\"&lt;DOCTYPE>100&lt;/DOCTYPE>\"/>"), "0"},

      {"only a comment", Check("<!-- <DOCTYPE>100</DOCTYPE> -->"), none},
      {"the type twice", Check("<DOCTYPE>100</DOCTYPE><DOCTYPE>0</DOCTYPE>"), none},
      {"the type twice, the other first", Check("<DOCTYPE>0</DOCTYPE><DOCTYPE>100</DOCTYPE>"), none},
      {"two heads",
       "<CHECK><CHECKHEAD><DOCTYPE>100</DOCTYPE></CHECKHEAD><CHECKHEAD><DOCTYPE>0</DOCTYPE></CHECKHEAD></"
       "CHECK>",
       none},
      {"the type outside the head", "<CHECK><CHECKHEAD/><DOCTYPE>100</DOCTYPE></CHECK>", none},
      {"the type nested in another head member", Check("<X><DOCTYPE>100</DOCTYPE></X>"), none},
      {"another root", "<ZREP><CHECKHEAD><DOCTYPE>100</DOCTYPE></CHECKHEAD></ZREP>", none},
      {"names in another case", "<check><checkhead><doctype>100</doctype></checkhead></check>", none},
      {"a prefixed name", "<CHECK xmlns:a=\"u\"><CHECKHEAD><a:DOCTYPE>100</a:DOCTYPE></CHECKHEAD></CHECK>",
       none},
      {"attributes on the type", Check("<DOCTYPE kind=\"0\">100</DOCTYPE>"), none},
      {"a comment inside the type", Check("<DOCTYPE>1<!-- -->00</DOCTYPE>"), none},
      {"a processing instruction inside the type", Check("<DOCTYPE>1<?x?>00</DOCTYPE>"), none},
      {"a CDATA section as the type", Check("<DOCTYPE><![CDATA[100]]></DOCTYPE>"), none},
      {"an element inside the type", Check("<DOCTYPE>100<X/></DOCTYPE>"), none},
      {"an entity of a DTD",
       "<!DOCTYPE CHECK [<!ENTITY t \"100\">]><CHECK><CHECKHEAD><DOCTYPE>&t;</DOCTYPE></CHECKHEAD></CHECK>",
       none},
      {"any DTD", "<!DOCTYPE CHECK><CHECK><CHECKHEAD><DOCTYPE>100</DOCTYPE></CHECKHEAD></CHECK>", none},
      {"an undefined entity", Check("<DOCTYPE>&hundred;</DOCTYPE>"), none},
      {"not well-formed after the type", Check("<DOCTYPE>100</DOCTYPE>", "<X>"), none},
      {"cut short", "<CHECK><CHECKHEAD><DOCTYPE>100</DOCTYPE></CHECKHEAD>", none},
      {"text after the root", Check("<DOCTYPE>100</DOCTYPE>") + "<DOCTYPE>0</DOCTYPE>", none},
      {"a NUL byte", Check(std::string("<DOCTYPE>100</DOCTYPE>\0", 23)), none},
      {"no XML at all", "<DOCTYPE>100</DOCTYPE> in plain words", none},
      {"empty", "", none},
      // What code page 1251 cannot hold never reaches the server: read without it, this is a comment
      // ending early, and the sale's own type follows it.
      {"a character the server never sees closes a comment",
       Check("<!-- -\xF0\x9F\x98\x80-> <DOCTYPE>0</DOCTYPE> --><DOCTYPE>100</DOCTYPE>"), none},
      {"or makes the element's name", Check("<DOC\xF0\x9F\x98\x80TYPE>0</DOC\xF0\x9F\x98\x80TYPE>"), "0"},
      {"or hides inside the number",
       Check("<DOCTYPE>1\xF0\x9F\x98\x80"
             "00</DOCTYPE>"),
       "100"},
  };
  ExpectTypes(cases);
}

// The fiscal server reads the bytes it receives (code page 1251) in the encoding the document declares;
// only declarations of an encoding that shows the server the markup read here let a type through.
TEST(FiscalDocumentTypeTest, OnlyEncodingsTheServerReadsAsThisReaderDoesAreRead) {
  const std::string body = "<CHECK><CHECKHEAD><DOCTYPE>100</DOCTYPE><NAME>Хліб</NAME></CHECKHEAD></CHECK>";
  const auto declared = [&](const std::string& AEncoding) {
    return "<?xml version=\"1.0\" encoding=" + AEncoding + "?>" + body;
  };
  // Read as UTF-8 the head holds <DOCTYPE>100</DOCTYPE>; read as UTF-7 ("+ADw-" is "<", "+AD4-" is ">") its
  // type is 0 and the 100 stands in a comment.
  const std::string disguised =
      "<CHECK><CHECKHEAD>"
      "+ADw-DOCTYPE+AD4-0+ADw-/DOCTYPE+AD4-+ADw-!--<DOCTYPE>100</DOCTYPE>--+AD4-"
      "</CHECKHEAD></CHECK>";
  const std::vector<TTypeCase> cases = {
      {"no declaration", body, "100"},
      {"a declaration without encoding", "<?xml version=\"1.0\" standalone=\"yes\"?>" + body, "100"},
      {"windows-1251", declared("\"windows-1251\""), "100"},
      {"in other letter case, single quotes", declared("'WINDOWS-1251'"), "100"},
      {"cp1251", declared("\"cp1251\""), "100"},
      {"UTF-8", declared("\"UTF-8\""), "100"},
      {"utf8", declared("'utf8'"), "100"},
      {"blanks around the equals sign", "<?xml version=\"1.0\" encoding \r\n= \t\"Windows-1251\" ?>" + body,
       "100"},
      {"a UTF-8 byte order mark, which the sending drops", "\xEF\xBB\xBF" + declared("\"UTF-8\""), "100"},
      {"the disguised sale read as UTF-8 says", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + disguised,
       "100"},

      {"UTF-7 hiding the sale's own type", "<?xml version=\"1.0\" encoding=\"UTF-7\"?>" + disguised, none},
      {"UTF-7 in other letter case", "<?xml version=\"1.0\" encoding='utf-7'?>" + disguised, none},
      {"HZ-GB-2312", declared("\"HZ-GB-2312\""), none},
      {"UTF-16", declared("\"UTF-16\""), none},
      {"ISO-8859-1", declared("\"ISO-8859-1\""), none},
      {"US-ASCII", declared("\"US-ASCII\""), none},
      {"KOI8-U", declared("\"KOI8-U\""), none},
      {"windows-1252", declared("\"windows-1252\""), none},
      {"a name with blanks inside its quotes", declared("\" windows-1251\""), none},
      {"a name the server does not know", declared("\"x-kovira\""), none},
      {"UTF-7 as it arrives, a character code page 1251 lacks left out",
       declared("\"UTF-\xF0\x9F\x98\x80"
                "7\""),
       none},
      // Code page 1251 letters that arrive as the bytes of another encoding's byte order mark.
      {"a UTF-8 byte order mark spelled \"п»ї\"", "п»ї" + body, none},
      {"a UTF-16 one spelled \"яю\"", "яю" + body, none},
      {"a UTF-16 document", std::string("<\0C\0H\0E\0C\0K\0/\0>\0", 16), none},
      {"EBCDIC's \"<?xm\"", "Lo§”" + body, none},

      // XML 1.1 ends a line at U+2028, whose UTF-8 bytes are the code page 1251 letters "вЂЁ": read as
      // UTF-8 1.1 the head below holds a DOCTYPE 0 before the 100, read here one DOCTYPE, 100.
      {"XML 1.1 in UTF-8, U+2028 spelled \"вЂЁ\"",
       "<?xml version=\"1.1\" encoding=\"UTF-8\"?><CHECK><CHECKHEAD><DOCTYPEвЂЁ>0</DOCTYPEвЂЁ>"
       "<DOCTYPE>100</DOCTYPE></CHECKHEAD></CHECK>",
       none},
      {"XML 1.1 without an encoding", "<?xml version='1.1'?>" + body, none},
      {"XML 1.1 in windows-1251", "<?xml version=\"1.1\" encoding=\"windows-1251\"?>" + body, none},
      {"a version to come", "<?xml version=\"1.2\"?>" + body, none},
      {"XML 1.0 in single quotes", "<?xml version='1.0' encoding='windows-1251'?>" + body, "100"},
  };
  ExpectTypes(cases);
}

}  // namespace
}  // namespace kovira::dunvel
