// What a fiscal document says about itself, read the way the fiscal server will read it, for the rules
// that depend on it (a probationer may only send documents of one type).
#pragma once

#include <optional>
#include <string>

namespace kovira::dunvel {

// The document type a fiscal document declares: the text of the DOCTYPE element in the document's head
// (<CHECK><CHECKHEAD><DOCTYPE>...), with XML white space around it removed. ADocument is the UTF-8 XML
// that the API receives (decoded from Base64); it is read as the fiscal server will receive it, after
// the conversion to code page 1251 has dropped what that code page cannot hold, so nothing hidden from
// this reader can appear to the server.
//
// Fails closed: nullopt unless the answer is unambiguous. That is, the document names no encoding but UTF-8
// or windows-1251 (names compared without regard to case; "utf8" and "cp1251" too), since the server reads
// the bytes as the declaration says and another encoding could show it other markup; it declares no XML
// version but 1.0 (XML 1.1 takes other characters for line ends); what is sent begins with markup or white
// space, not with what a reader takes for a byte order mark or another encoding's signature; it is
// well-formed XML without a document type declaration (no DTD, so no entities but the predefined and
// character ones), its root is CHECK, the root has exactly one CHECKHEAD child and that one exactly one
// DOCTYPE child, and the DOCTYPE element has no attributes and holds nothing but character data (no element,
// comment, processing instruction or CDATA section). Comments, CDATA and processing instructions elsewhere,
// and DOCTYPE elements anywhere else in the document, have no say.
std::optional<std::string> FiscalDocumentType(const std::string& ADocument);

}  // namespace kovira::dunvel
