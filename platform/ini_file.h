// TIniFile: reading and writing one key of an INI file at a time.
//
// The file is a sequence of lines: "[Section]" headers, "Key=Value" lines,
// comments (lines whose first non-blank character is ';' or '#') and blank
// lines. Section and key names compare without regard to ASCII case; the
// first occurrence of a section or of a key within it wins. Keys before the
// first section header belong to no section and are never read.
//
// Every call goes to the file itself: nothing is cached between calls, so two
// objects over the same file always agree.
#pragma once

#include <string>

namespace plix {

class TIniFile {
 public:
  explicit TIniFile(std::string file_name);

  const std::string& FileName() const { return file_name_; }

  // The value of key in section, trimmed of surrounding blanks; a value
  // enclosed in matching double or single quotes loses them. Returns
  // default_value when the key, the section or the file is absent or the file
  // cannot be read.
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& default_value) const;

  // Whether section holds key (an existing key with an empty value counts).
  bool ValueExists(const std::string& section, const std::string& key) const;

  // Sets key in section to value and rewrites the file at once. Every other
  // line stays byte for byte (comments, blank lines, other sections, order,
  // CRLF or LF line ends). An existing key keeps its line and only the text
  // after '=' changes; a new key goes after the last key of its section (or
  // right after the header), a new section to the end of the file. A missing
  // file is created. The file is replaced atomically (a temporary file beside
  // it, then a rename), keeping its permissions.
  //
  // Raises Exception when the file cannot be read or written, and for names
  // or values that would change the file's structure (line breaks, a key
  // holding '=' or beginning with '[', ';' or '#', a section holding ']').
  void WriteString(const std::string& section, const std::string& key,
                   const std::string& value);

 private:
  std::string file_name_;
};

}  // namespace plix
