// The INI reader on any text, and the writer's output read back: what was read, and any line of the input
// written as a section name, key or value, must come back exactly as it was.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "framework/inifile.h"
#include "fuzz/fuzzcheck.h"

using kovira::TIniFile;
using kovira::fuzz::Fail;
using kovira::fuzz::Visible;

namespace {

bool SameContent(const TIniFile& A, const TIniFile& B) {
  const auto names = A.SectionNames();
  if (names != B.SectionNames()) return false;
  for (const std::string& name : names)
    if (A.FindSection(name)->Lines != B.FindSection(name)->Lines) return false;
  return true;
}

TIniFile ReadBack(const TIniFile& AIni) {
  TIniFile again("");
  again.LoadFromText(AIni.ToText());
  return again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string text(reinterpret_cast<const char*>(AData), ASize);
  TIniFile ini("");
  ini.LoadFromText(text);
  for (const std::string& name : ini.SectionNames()) {
    for (const auto& [key, value] : ini.FindSection(name)->Lines) {
      (void)ini.ReadString(name, key, "");
      (void)ini.ReadInteger(name, key, 0);
      (void)ini.ReadInt64(name, key, 0);
    }
  }
  if (!SameContent(ini, ReadBack(ini)))
    Fail("what was read does not read back the same once written", Visible(ini.ToText()));

  // The first lines of the input, as they stand, written as a value, a key and a section name (every line
  // is treated alike; more of them would only slow the search down).
  std::size_t pos = 0;
  for (int line = 0; line < 8 && pos <= text.size(); ++line) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(pos, end - pos);
    pos = end + 1;
    for (int what = 0; what < 3; ++what) {
      if (what == 1 && piece.starts_with(";")) continue;  // a comment key: written, never read
      const std::string section = what == 2 ? piece : "fuzz";
      const std::string key = what == 1 ? piece : "value";
      TIniFile written("");
      try {
        written.WriteString("first", "key", "value");
        written.WriteString(section, key, piece);
      } catch (const std::invalid_argument&) {
        continue;  // a name the format cannot hold is refused, and refused before anything is written
      }
      const TIniFile again = ReadBack(written);
      const auto value = again.ReadValue(section, key);
      if (!value || *value != piece) Fail("a written value does not read back", Visible(written.ToText()));
      if (again.SectionNames() != written.SectionNames())
        Fail("a write added or lost sections", Visible(written.ToText()));
    }
  }
  return 0;
}
