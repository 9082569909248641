// INI reader and writer with the services' rules: sections and keys kept in first-written order, CR LF,
// comment keys (names beginning with ";"), case-insensitive lookup, trimmed blanks, one pair of quotes
// stripped from values.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovira {

class TIniFile {
 public:
  struct TSection {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Lines;  // key, value; repeated keys kept as read
  };

  // Holds AFileName without touching the disk; call Load() to read it.
  explicit TIniFile(std::string AFileName);

  // Reads the file; throws std::runtime_error with the reason when it cannot be read.
  void Load();
  // Parses INI text (used by Load and by tests).
  void LoadFromText(const std::string& AText);
  // Writes the file (no byte-order mark, CR LF lines); throws std::runtime_error when it cannot.
  void UpdateFile() const;
  std::string ToText() const;

  // Lookups ignore letter case of section and key; the first line of a repeated key counts.
  std::optional<std::string> ReadValue(const std::string& ASection, const std::string& AKey) const;
  std::string ReadString(const std::string& ASection, const std::string& AKey,
                         const std::string& ADefault) const;
  // ADefault when the key is missing or its value is not a whole number of the type's range.
  int ReadInteger(const std::string& ASection, const std::string& AKey, int ADefault) const;
  long long ReadInt64(const std::string& ASection, const std::string& AKey, long long ADefault) const;

  // Replaces the first line of the key or appends it; creates the section at the end when missing.
  // Whatever is written reads back the same (ToText quotes a value where the reading rules would change
  // it). Throws std::invalid_argument, and changes nothing, for what no INI file can hold: a line break
  // anywhere, a section name or key with blanks or control characters at either end, an empty key, or a
  // key with "=" (comment keys excepted).
  void WriteString(const std::string& ASection, const std::string& AKey, const std::string& AValue);
  void WriteInteger(const std::string& ASection, const std::string& AKey, long long AValue);

  std::vector<std::string> SectionNames() const;
  // The section's key/value lines in file order, or nullptr when there is no such section.
  const TSection* FindSection(const std::string& ASection) const;
  const std::string& FileName() const { return FFileName; }

 private:
  TSection* FindSectionMutable(const std::string& ASection);

  std::string FFileName;
  std::vector<TSection> FSections;
};

}  // namespace kovira
