/*
 * Keeps an INI file as an ordered list of sections, each an ordered list of key/value pairs, and
 * converts it to and from text. LoadFromText replaces the whole content, and lookups go through
 * FindSection with case-insensitive names. WriteString checks its input and then edits the list in
 * place. ToText renders it back with CR LF line ends, quoting values so that reading the text
 * gives the same values. Load and UpdateFile only add the file input and output around
 * LoadFromText and ToText.
 */
#include "framework/inifile.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "framework/base/strutils.h"

namespace kovira {

namespace {
std::string Unquote(const std::string& AValue) {
  // Only a matching pair counts: 'abc' becomes abc, but a value like "abc' or a single quote
  // character is kept whole.
  if (AValue.size() >= 2 && (AValue.front() == '"' || AValue.front() == '\'') &&
      AValue.back() == AValue.front())
    return AValue.substr(1, AValue.size() - 2);
  return AValue;
}

bool IsCommentKey(const std::string& AKey) { return StartsWith(AKey, ";"); }

// A value as it stands in "key=value". Reading trims it and strips one pair of quotes, so a value that
// would not survive that is written in quotes; so is one that would make the whole line look like a
// section header.
std::string ValueText(const std::string& AKey, const std::string& AValue) {
  // A key starting with [ and a value ending in ] would give a line like [a=b], which LoadFromText
  // takes for a section header.
  const bool headerLike = StartsWith(AKey, "[") && !AValue.empty() && AValue.back() == ']';
  // Example: the value 'a' unquotes to a, which differs, so it is written in double quotes;
  // reading strips only that outer pair and gives 'a' back.
  if (Unquote(Trim(AValue)) == AValue && !headerLike) return AValue;
  return "\"" + AValue + "\"";
}

void Refuse(const std::string& AWhat, const std::string& AText) {
  throw std::invalid_argument("The " + AWhat + " \"" + LogInput(AText) +
                              "\" cannot be written to an INI file");
}
}  // namespace

TIniFile::TIniFile(std::string AFileName) : FFileName(std::move(AFileName)) {}

void TIniFile::Load() {
  std::ifstream in(FFileName, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open file \"" + FFileName + "\"");
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Cannot read file \"" + FFileName + "\"");
  LoadFromText(buffer.str());
}

void TIniFile::LoadFromText(const std::string& AText) {
  FSections.clear();
  std::string text = AText;
  if (StartsWith(text, "\xEF\xBB\xBF")) text.erase(0, 3);  // tolerate files saved by editors with a BOM
  TSection* current = nullptr;
  std::size_t pos = 0;
  // The <= makes the text after the last line break, or the whole text when there is none, still
  // count as a line; pos then jumps past the end to stop.
  while (pos <= text.size()) {
    std::size_t eol = text.find('\n', pos);
    std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? text.size() + 1 : eol + 1;
    line = Trim(line);
    // Lines starting with ; are dropped, so comment keys written by ToText do not come back on
    // Load.
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      std::string name = Trim(line.substr(1, line.size() - 2));
      // A repeated header reopens the earlier section, so its later lines are appended to it
      // rather than forming a second section.
      current = FindSectionMutable(name);
      if (current == nullptr) {
        FSections.push_back(TSection{name, {}});
        current = &FSections.back();
      }
      continue;
    }
    auto eq = line.find('=');
    // Lines before the first section and lines without "=" carry no setting.
    if (current == nullptr || eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq));
    // A line like "=x" has no key and is dropped.
    if (key.empty()) continue;
    // Repeated keys are appended, not merged; ReadValue then finds the first.
    current->Lines.emplace_back(key, Unquote(Trim(line.substr(eq + 1))));
  }
}

std::string TIniFile::ToText() const {
  std::string out;
  for (std::size_t i = 0; i < FSections.size(); ++i) {
    // A blank line separates sections.
    if (i > 0) out += "\r\n";
    out += "[" + FSections[i].Name + "]\r\n";
    for (const auto& [key, value] : FSections[i].Lines) {
      // A comment key with no value is a plain comment line.
      if (IsCommentKey(key) && value.empty())
        out += key + "\r\n";
      else if (IsCommentKey(key))
        out += key + "=" + value + "\r\n";  // a comment is never read, so nothing needs quotes
      else
        out += key + "=" + ValueText(key, value) + "\r\n";
    }
  }
  return out;
}

void TIniFile::UpdateFile() const {
  // Binary mode keeps the CR LF from ToText as it is, with no second line-end translation.
  std::ofstream out(FFileName, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("Cannot create file \"" + FFileName + "\"");
  std::string text = ToText();
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  // close flushes the stream, so a failed flush shows up only in this check.
  if (!out) throw std::runtime_error("Cannot write file \"" + FFileName + "\"");
}

const TIniFile::TSection* TIniFile::FindSection(const std::string& ASection) const {
  for (const auto& section : FSections)
    if (SameText(section.Name, ASection)) return &section;
  return nullptr;
}

TIniFile::TSection* TIniFile::FindSectionMutable(const std::string& ASection) {
  // One search serves both lookups: the const one runs and its result is made mutable, which holds
  // because this is only reached on a non-const object.
  return const_cast<TSection*>(static_cast<const TIniFile*>(this)->FindSection(ASection));
}

std::optional<std::string> TIniFile::ReadValue(const std::string& ASection, const std::string& AKey) const {
  const TSection* section = FindSection(ASection);
  if (section == nullptr) return std::nullopt;
  for (const auto& [key, value] : section->Lines)
    if (SameText(key, AKey)) return value;
  return std::nullopt;
}

std::string TIniFile::ReadString(const std::string& ASection, const std::string& AKey,
                                 const std::string& ADefault) const {
  auto value = ReadValue(ASection, AKey);
  return value ? *value : ADefault;
}

int TIniFile::ReadInteger(const std::string& ASection, const std::string& AKey, int ADefault) const {
  auto value = ReadValue(ASection, AKey);
  if (!value) return ADefault;
  // Text that ParseInt32 rejects, such as a value past the int range, gives the default.
  auto number = ParseInt32(*value);
  return number ? *number : ADefault;
}

long long TIniFile::ReadInt64(const std::string& ASection, const std::string& AKey,
                              long long ADefault) const {
  auto value = ReadValue(ASection, AKey);
  if (!value) return ADefault;
  auto number = ParseInt64(*value);
  return number ? *number : ADefault;
}

void TIniFile::WriteString(const std::string& ASection, const std::string& AKey, const std::string& AValue) {
  // Each would read back as something else, or forge further lines of the file.
  if (ASection.find('\n') != std::string::npos || Trim(ASection) != ASection)
    Refuse("section name", ASection);
  // Comment keys skip the empty, blank and = checks because ToText writes them raw and
  // LoadFromText never reads them back; a line break is refused for them too.
  if (AKey.find('\n') != std::string::npos ||
      (!IsCommentKey(AKey) && (AKey.empty() || Trim(AKey) != AKey || AKey.find('=') != std::string::npos)))
    Refuse("key", AKey);
  if (AValue.find('\n') != std::string::npos) Refuse("value", AValue);
  TSection* section = FindSectionMutable(ASection);
  if (section == nullptr) {
    // A new section goes at the end with the name exactly as given; later lookups still match it
    // in any letter case.
    FSections.push_back(TSection{ASection, {}});
    section = &FSections.back();
  }
  for (auto& line : section->Lines) {
    // Only the first matching line is replaced; later lines of a repeated key keep their old
    // values and stay hidden from reads.
    if (SameText(line.first, AKey)) {
      line.second = AValue;
      return;
    }
  }
  section->Lines.emplace_back(AKey, AValue);
}

void TIniFile::WriteInteger(const std::string& ASection, const std::string& AKey, long long AValue) {
  // Written as decimal text, so ReadInteger or ReadInt64 reads it back when it fits their range.
  WriteString(ASection, AKey, std::to_string(AValue));
}

std::vector<std::string> TIniFile::SectionNames() const {
  std::vector<std::string> names;
  for (const auto& section : FSections) names.push_back(section.Name);
  return names;
}

}  // namespace kovira
