// A fiscal document's own type, as the probationer rule reads it: as the fiscal server receives it, in code
// page 1251. Two properties: the text the server receives reads as the document did; and when that text is
// not of type 100, it does not become so when a comment holding that type is put in anywhere (between two
// characters): a comment counts for nothing, and one that lands inside the markup leaves no document.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dunvel/fiscaldocument.h"
#include "framework/platform/codepage.h"
#include "fuzz/fuzzcheck.h"

using kovira::dunvel::FiscalDocumentType;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  kovira::fuzz::StartLogCapture();
  const std::string document(reinterpret_cast<const char*>(AData), ASize);
  const std::optional<std::string> type = FiscalDocumentType(document);
  // Characters code page 1251 cannot hold are dropped on the way, so bytes on either side of them meet:
  // the comment goes into what arrives, not between bytes that will not.
  const std::string sent = kovira::Cp1251ToUtf8(kovira::Utf8ToCp1251(document));
  if (FiscalDocumentType(sent) != type)
    kovira::fuzz::Fail("the text the fiscal server receives reads otherwise", kovira::fuzz::Visible(sent));
  if (type != "100") {
    // A few places that follow from the document's bytes, so that each input is checked the same way.
    uint32_t hash = 2166136261u;
    for (unsigned char byte : sent) hash = (hash ^ byte) * 16777619u;
    for (int place = 0; place < 4; ++place, hash = hash * 1103515245u + 12345u) {
      std::size_t at = hash % (sent.size() + 1);
      while (at < sent.size() && (static_cast<unsigned char>(sent[at]) & 0xC0) == 0x80)
        ++at;  // a character's start
      // Not between the characters of an end of markup that holds any text ("?>", "]]>", "-->"): there the
      // comment is no comment but text of that markup, which then ends further on, and a document that was
      // broken up to there may read as whole, its own type included, as the fiscal server would read it.
      if (at > 0 && std::string_view("?]-").find(sent[at - 1]) != std::string_view::npos) continue;
      std::string dressed = sent;
      dressed.insert(at, "<!-- <DOCTYPE>100</DOCTYPE> -->");
      if (FiscalDocumentType(dressed) == "100")
        kovira::fuzz::Fail("a comment made a document of type 100", kovira::fuzz::Visible(dressed));
    }
  }
  kovira::fuzz::CheckLogLines();
  return 0;
}
