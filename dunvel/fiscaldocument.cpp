#include "dunvel/fiscaldocument.h"

#include <expat.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "framework/platform/codepage.h"

namespace kovira::dunvel {

namespace {

// What the parse has seen so far. Any doubt sets Refused and stops the parser.
struct TDocTypeReader {
  XML_Parser Parser = nullptr;
  bool Refused = false;
  int Depth = 0;  // elements open, the current one included
  bool InHead = false;
  bool InDocType = false;
  int Heads = 0;
  int DocTypes = 0;
  std::string Text;

  void Refuse() {
    Refused = true;
    XML_StopParser(Parser, XML_FALSE);
  }
};

TDocTypeReader& ReaderOf(void* AUserData) { return *static_cast<TDocTypeReader*>(AUserData); }

void XMLCALL OnStartElement(void* AUserData, const XML_Char* AName, const XML_Char** AAttributes) {
  TDocTypeReader& reader = ReaderOf(AUserData);
  ++reader.Depth;
  if (reader.InDocType) return reader.Refuse();  // markup inside the type
  if (reader.Depth == 1) {
    if (std::strcmp(AName, "CHECK") != 0) reader.Refuse();
  } else if (reader.Depth == 2 && std::strcmp(AName, "CHECKHEAD") == 0) {
    if (++reader.Heads > 1) return reader.Refuse();
    reader.InHead = true;
  } else if (reader.Depth == 3 && reader.InHead && std::strcmp(AName, "DOCTYPE") == 0) {
    if (++reader.DocTypes > 1 || AAttributes[0] != nullptr) return reader.Refuse();
    reader.InDocType = true;
  }
}

void XMLCALL OnEndElement(void* AUserData, const XML_Char*) {
  TDocTypeReader& reader = ReaderOf(AUserData);
  if (reader.Depth == 3) reader.InDocType = false;
  if (reader.Depth == 2) reader.InHead = false;
  --reader.Depth;
}

void XMLCALL OnCharacterData(void* AUserData, const XML_Char* AText, int ALength) {
  TDocTypeReader& reader = ReaderOf(AUserData);
  if (reader.InDocType) reader.Text.append(AText, static_cast<std::size_t>(ALength));
}

// Comments, processing instructions and CDATA sections count for nothing, except inside the type itself,
// where a reader of another make might join the text around them differently.
void XMLCALL OnComment(void* AUserData, const XML_Char*) {
  TDocTypeReader& reader = ReaderOf(AUserData);
  if (reader.InDocType) reader.Refuse();
}

void XMLCALL OnProcessingInstruction(void* AUserData, const XML_Char*, const XML_Char*) {
  TDocTypeReader& reader = ReaderOf(AUserData);
  if (reader.InDocType) reader.Refuse();
}

void XMLCALL OnStartCdata(void* AUserData) {
  TDocTypeReader& reader = ReaderOf(AUserData);
  if (reader.InDocType) reader.Refuse();
}

// A fiscal document has no DTD; one could define entities that other readers expand otherwise, or not at
// all.
void XMLCALL OnStartDoctypeDecl(void* AUserData, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  ReaderOf(AUserData).Refuse();
}

bool XmlBlank(char AChar) { return AChar == ' ' || AChar == '\t' || AChar == '\r' || AChar == '\n'; }

bool SameAsciiText(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (std::size_t i = 0; i < A.size(); ++i) {
    const auto lower = [](char AChar) { return AChar >= 'A' && AChar <= 'Z' ? AChar - 'A' + 'a' : AChar; };
    if (lower(A[i]) != lower(B[i])) return false;
  }
  return true;
}

// The parser reads the document as UTF-8 whatever it declares; the fiscal server honours the declaration.
// The two see the same markup only where the declared encoding reads the bytes sent (code page 1251) as
// this reader does: code page 1251 itself, and UTF-8, which reads every byte below 0x80 as that character
// and never joins one to a byte above into another. Any other name (UTF-7, HZ-GB-2312, UTF-16, ...) may
// make other markup of the same bytes, and a name the server does not know leaves it to guess.
// This reader knows XML 1.0 only, and a reader of XML 1.1 ends lines at U+0085 and U+2028 too: in UTF-8
// the bytes of U+2028 are the code page 1251 letters "вЂЁ", a part of a name here and a blank there.
void XMLCALL OnXmlDecl(void* AUserData, const XML_Char* AVersion, const XML_Char* AEncoding, int) {
  if (AVersion == nullptr || std::strcmp(AVersion, "1.0") != 0) return ReaderOf(AUserData).Refuse();
  if (AEncoding == nullptr) return;  // no encoding named: UTF-8 for every reader
  for (const char* known : {"UTF-8", "UTF8", "windows-1251", "cp1251"})
    if (SameAsciiText(AEncoding, known)) return;
  ReaderOf(AUserData).Refuse();
}

// What the first bytes sent tell a reader before any declaration: a byte order mark (of UTF-8, UTF-16 or
// UTF-32, which Cyrillic letters of code page 1251 can spell) or the signature of UTF-16, UTF-32 or EBCDIC
// ("<?xm" in each) chooses another encoding than the one this reader takes. A document that the server
// reads as this reader does begins with its first markup or with white space.
bool StartsAsEightBitText(const std::string& ASent) {
  return !ASent.empty() && (ASent[0] == '<' || XmlBlank(ASent[0]));
}

}  // namespace

std::optional<std::string> FiscalDocumentType(const std::string& ADocument) {
  // What reaches the fiscal server, and the same in UTF-8 again for the parser.
  const std::string wire = Utf8ToCp1251(ADocument);
  if (!StartsAsEightBitText(wire)) return std::nullopt;
  const std::string sent = Cp1251ToUtf8(wire);
  if (sent.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;

  // The encoding is given, whatever the document's declaration says: the text is UTF-8 by now. The
  // declaration is still read (OnXmlDecl), since the fiscal server goes by it.
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"), XML_ParserFree);
  if (!parser) throw std::bad_alloc();
  TDocTypeReader reader;
  reader.Parser = parser.get();
  XML_SetUserData(parser.get(), &reader);
  XML_SetXmlDeclHandler(parser.get(), OnXmlDecl);
  XML_SetElementHandler(parser.get(), OnStartElement, OnEndElement);
  XML_SetCharacterDataHandler(parser.get(), OnCharacterData);
  XML_SetCommentHandler(parser.get(), OnComment);
  XML_SetProcessingInstructionHandler(parser.get(), OnProcessingInstruction);
  XML_SetStartCdataSectionHandler(parser.get(), OnStartCdata);
  XML_SetStartDoctypeDeclHandler(parser.get(), OnStartDoctypeDecl);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  // The whole document must be well-formed: what a parser gives up on, the server may read otherwise.
  if (XML_Parse(parser.get(), sent.data(), static_cast<int>(sent.size()), XML_TRUE) != XML_STATUS_OK ||
      reader.Refused || reader.DocTypes != 1)
    return std::nullopt;

  std::size_t first = 0, last = reader.Text.size();
  while (first < last && XmlBlank(reader.Text[first])) ++first;
  while (last > first && XmlBlank(reader.Text[last - 1])) --last;
  return reader.Text.substr(first, last - first);
}

}  // namespace kovira::dunvel
