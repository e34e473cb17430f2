/*
 * Reads and edits a text file in regedit's export format that holds keys under HKEY_LOCAL_MACHINE.
 * DecodeExport turns the file's bytes into UTF-8 text by its byte-order mark. ExportParser walks
 * the lines once and gathers the values of the one wanted key into a RegistryKey, applying value
 * deletions and repeated sections in file order as an import would. SetLocalMachineString decodes
 * the file and checks that it parses, then edits the text with SetValueLine and re-encodes it as
 * the file was. It replaces the file only after the edited bytes parse and read back the new
 * value. Key and value names compare without regard to ASCII case.
 */
#include "platform/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/atomic_file.h"
#include "platform/utf16.h"

namespace platform {
namespace {

// Used unless the TREVALO_REGISTRY environment variable names another file.
constexpr const char* kDefaultRegistryPath = "/etc/trevalo/registry.reg";
constexpr std::string_view kLocalMachine = "HKEY_LOCAL_MACHINE";
constexpr std::string_view kHeaderVersion5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeaderVersion4 = "REGEDIT4";

// Lowers ASCII letters only; UTF-8 bytes of other letters pass unchanged, so those still compare
// case-sensitively.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

// Stripping '\r' lets CRLF exports parse like LF ones.
std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Texts in a registry export come in whole UTF-16 units; a stray byte means a damaged file.
std::string WideText(std::span<const uint8_t> bytes) {
  if (bytes.size() % 2 != 0) throw RegistryFileError("UTF-16 text with an odd number of bytes");
  return Utf16LeToUtf8(bytes);
}

std::string DecodeExport(std::span<const uint8_t> bytes) {
  // FF FE marks UTF-16LE, EF BB BF marks UTF-8; either mark is dropped. Text without a mark is
  // taken byte for byte, unconverted.
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    return WideText(bytes.subspan(2));
  }
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    bytes = bytes.subspan(3);
  }
  return std::string(bytes.begin(), bytes.end());
}

// A final '\n' yields no empty last line: "a\nb\n" gives {"a","b"}, while "a\n\nb" keeps the empty
// middle line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

class ExportParser {
 public:
  ExportParser(std::string_view text, std::string_view key_path)
      : lines_(SplitLines(text)), wanted_key_(Lower(key_path)) {}

  // Returns nullopt when no section names the wanted key; a section with no values yields an empty
  // key. Lines outside the key are still parsed, so a malformed line anywhere throws.
  std::optional<RegistryKey> Run() {
    ReadHeader();
    for (; next_ < lines_.size();) {
      // One-based, and taken before next_ advances, since ReadHexBytes may consume continuation
      // lines.
      const std::size_t line_number = next_ + 1;
      const std::string_view line = Trim(lines_[next_++]);
      if (line.empty() || line.front() == ';') continue;
      if (line.front() == '[') {
        OpenSection(line, line_number);
      } else if (line.front() == '"' || line.front() == '@') {
        ReadValueLine(line, line_number);
      } else {
        Fail(line_number, "neither a key nor a value");
      }
    }
    return found_;
  }

 private:
  [[noreturn]] static void Fail(std::size_t line_number, const std::string& why) {
    throw RegistryFileError("line " + std::to_string(line_number) + ": " + why);
  }

  // Leading blank lines are skipped. Only the version 5 header makes hex text values UTF-16;
  // REGEDIT4 keeps them as bytes.
  void ReadHeader() {
    while (next_ < lines_.size() && Trim(lines_[next_]).empty()) ++next_;
    const std::string_view header = next_ < lines_.size() ? Trim(lines_[next_]) : "";
    if (header == kHeaderVersion5) {
      utf16_hex_texts_ = true;
    } else if (header != kHeaderVersion4) {
      throw RegistryFileError("not a registry export (no \"" + std::string(kHeaderVersion5) +
                              "\" or \"" + std::string(kHeaderVersion4) + "\" header)");
    }
    ++next_;
  }

  void OpenSection(std::string_view line, std::size_t line_number) {
    // rfind lets a key name hold ']': "[A]B]" gives "A]B"; anything after the last ']' is ignored.
    const std::size_t close = line.rfind(']');
    if (close == std::string_view::npos) Fail(line_number, "key without closing ']'");
    std::string_view path = line.substr(1, close - 1);
    // Reset for every section, so values of the keys that follow are not taken.
    in_wanted_key_ = false;
    // "[-KEY]" deletes a key on import; its values are not the key's.
    if (!path.empty() && path.front() == '-') return;
    // The full path must match, so subkeys do not. "[hkey_local_machine\Software\X]" matches key
    // path "Software\X". A repeated section adds to the same key, since emplace runs only once.
    if (Lower(path) == Lower(kLocalMachine) + '\\' + wanted_key_) {
      in_wanted_key_ = true;
      if (!found_) found_.emplace();
    }
  }

  // A quoted text with \\ and \" escapes; other backslashes stand for themselves.
  static std::string ReadQuoted(std::string_view& rest, std::size_t line_number) {
    std::string out;
    // Starts at 1 to pass the opening quote, which callers have checked. `"C:\\x\"y"` gives
    // C:\x"y, and `"C:\temp"` keeps its lone backslash.
    std::size_t i = 1;
    for (; i < rest.size() && rest[i] != '"'; ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size() && (rest[i + 1] == '\\' || rest[i + 1] == '"')) {
        ++i;
      }
      out += rest[i];
    }
    if (i >= rest.size()) Fail(line_number, "text without closing quote");
    // Leaves `rest` after the closing quote so the caller can check what follows.
    rest.remove_prefix(i + 1);
    return out;
  }

  static std::optional<uint32_t> ParseHex(std::string_view digits, std::size_t max_digits) {
    // The digit limit rules out overflow: 2 digits for a byte, at most 8 for a 32-bit value.
    if (digits.empty() || digits.size() > max_digits) return std::nullopt;
    uint32_t value = 0;
    for (char c : digits) {
      uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
      value = value * 16 + digit;
    }
    return value;
  }

  // "hex:" and "hex(n):" data: byte pairs separated by commas, continued on the next
  // line after a trailing backslash, as regedit wraps long values.
  std::vector<uint8_t> ReadHexBytes(std::string_view data, std::size_t line_number) {
    std::string joined(Trim(data));
    while (!joined.empty() && joined.back() == '\\') {
      joined.pop_back();
      // Errors report the value's first line, not the continuation line.
      if (next_ >= lines_.size()) Fail(line_number, "hex value continued past the end");
      joined += Trim(lines_[next_++]);
    }
    std::vector<uint8_t> bytes;
    std::string_view rest = joined;
    // "hex:" with no digits gives no bytes. A trailing comma ("01,02,") is accepted, since the
    // loop ends on the empty rest, but "01,,02" fails on the empty digits.
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const auto byte = ParseHex(Trim(rest.substr(0, comma)), 2);
      if (!byte) Fail(line_number, "bad hex byte");
      bytes.push_back(static_cast<uint8_t>(*byte));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return bytes;
  }

  RegistryValue ReadData(std::string_view data, std::size_t line_number) {
    RegistryValue value;
    if (!data.empty() && data.front() == '"') {
      std::string text = ReadQuoted(data, line_number);
      if (!Trim(data).empty()) Fail(line_number, "characters after the text");
      value.type = kRegString;
      value.data.assign(text.begin(), text.end());
      // The zero terminates the data as the other text types carry it; ReadString cuts at it.
      value.data.push_back(0);
    } else if (data.starts_with("dword:")) {
      const auto number = ParseHex(Trim(data.substr(6)), 8);
      if (!number) Fail(line_number, "bad dword");
      value.type = kRegDword;
      // Stored little-endian: "dword:00000102" gives 02 01 00 00.
      for (int shift = 0; shift < 32; shift += 8) {
        value.data.push_back(static_cast<uint8_t>(*number >> shift));
      }
    } else if (data.starts_with("hex:")) {
      value.type = kRegBinary;
      value.data = ReadHexBytes(data.substr(4), line_number);
    } else if (data.starts_with("hex(")) {
      const std::size_t close = data.find("):");
      // The type number is hex: "hex(7):" gives type 7; the +2 below skips "):".
      const auto type =
          close == std::string_view::npos ? std::nullopt : ParseHex(data.substr(4, close - 4), 8);
      if (!type) Fail(line_number, "bad hex type");
      value.type = *type;
      value.data = ReadHexBytes(data.substr(close + 2), line_number);
      const bool text_type =
          *type == kRegString || *type == kRegExpandString || *type == kRegMultiString;
      // Version 5 exports hold these texts in UTF-16LE; an ANSI query converts them.
      if (text_type && utf16_hex_texts_) {
        const std::string utf8 = WideText(value.data);
        value.data.assign(utf8.begin(), utf8.end());
      }
    } else {
      Fail(line_number, "unknown value data");
    }
    return value;
  }

  void ReadValueLine(std::string_view line, std::size_t line_number) {
    std::string name;
    std::string_view rest = line;
    // '@' sets the key's default value, whose name is empty.
    if (rest.front() == '@') {
      rest.remove_prefix(1);
    } else {
      name = ReadQuoted(rest, line_number);
    }
    rest = Trim(rest);
    if (rest.empty() || rest.front() != '=') Fail(line_number, "value without '='");
    rest = Trim(rest.substr(1));
    // "=-" deletes the value on import.
    if (rest == "-") {
      if (in_wanted_key_) found_->DeleteValue(name);
      return;
    }
    RegistryValue value = ReadData(rest, line_number);
    // Later lines for the same name overwrite earlier ones.
    if (in_wanted_key_) found_->SetValue(name, std::move(value));
  }

  std::vector<std::string_view> lines_;
  std::string wanted_key_;
  std::size_t next_ = 0;
  bool utf16_hex_texts_ = false;
  bool in_wanted_key_ = false;
  std::optional<RegistryKey> found_;
};

// regedit's quoting of a text: backslash and quote escaped.
std::string Quoted(std::string_view text) {
  // The inverse of ReadQuoted: C:\x becomes "C:\\x".
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + '"';
}

// The name of the value that a value line sets, unescaped; nullopt for other lines.
std::optional<std::string> ValueNameOf(std::string_view line) {
  // Unescapes as ReadQuoted does; a name without a closing quote gives nullopt.
  line = Trim(line);
  if (line.starts_with('@')) return std::string();
  if (!line.starts_with('"')) return std::nullopt;
  std::string name;
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '"') return name;
    if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == '"')) ++i;
    name += line[i];
  }
  return std::nullopt;
}

// The export text with the value's line set; lines are split at '\n', so a '\r' stays with
// its line.
std::string SetValueLine(const std::string& text, std::string_view key_path, std::string_view name,
                         std::string_view text_value) {
  // Edits whole lines so every other line of the file, comments and blank lines included, stays
  // byte for byte.
  std::vector<std::string> lines;
  for (std::string_view line : SplitLines(text)) lines.emplace_back(line);
  // Line ends follow the first line: the new lines end in "\r\n" only when that one ends in '\r'.
  const bool crlf = !lines.empty() && lines.front().ends_with('\r');
  const std::string end = crlf ? "\r" : "";
  const std::string value_line = Quoted(name) + "=" + Quoted(text_value) + end;
  const std::string wanted = Lower(std::string(kLocalMachine) + '\\' + std::string(key_path));

  std::optional<std::size_t> value_first;  // the key's last line setting the value
  std::size_t value_end = 0;
  std::optional<std::size_t> section_end;  // behind the last value of the key's last section
  bool in_key = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = Trim(lines[i]);
    if (line.starts_with('[')) {
      const std::size_t close = line.rfind(']');
      // A "[-...]" deletion section never matches, since its path starts with '-'. A matching
      // header alone sets section_end just below it, so an empty section gets the value under its
      // header.
      in_key = close != std::string_view::npos && Lower(line.substr(1, close - 1)) == wanted;
      if (in_key) section_end = i + 1;
      continue;
    }
    const std::optional<std::string> value_name = ValueNameOf(line);
    if (!value_name) continue;
    // A hex value goes on over the lines that follow a trailing backslash.
    std::size_t last = i;
    while (Trim(lines[last]).ends_with('\\') && last + 1 < lines.size()) ++last;
    if (in_key) {
      section_end = last + 1;
      // Only the key's last line setting the name is replaced. The parser keeps the last
      // assignment, so that line wins even if earlier ones remain.
      if (Lower(*value_name) == Lower(name)) {
        value_first = i;
        value_end = last + 1;
      }
    }
    // Skips the continuation lines already covered.
    i = last;
  }

  if (value_first) {
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*value_first),
                lines.begin() + static_cast<std::ptrdiff_t>(value_end));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*value_first), value_line);
  } else if (section_end) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*section_end), value_line);
  } else {
    // A blank line separates the new section from a file not already ending in one.
    if (!lines.empty() && !Trim(lines.back()).empty()) lines.push_back(end);
    lines.push_back("[" + std::string(kLocalMachine) + "\\" + std::string(key_path) + "]" + end);
    lines.push_back(value_line);
  }
  // A file that ended without a line break keeps doing so, unless a key was added to it.
  const bool final_break = text.ends_with('\n') || !section_end;
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    if (i + 1 < lines.size() || final_break) out += '\n';
  }
  return out;
}

}  // namespace

std::optional<RegistryValue> RegistryKey::ReadValue(std::string_view name) const {
  // Names were lowered when stored, so "Port" and "port" find the same value.
  const auto it = values_.find(Lower(name));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> RegistryKey::ReadDword(std::string_view name) const {
  const auto value = ReadValue(name);
  if (!value || value->type != kRegDword || value->data.size() != 4) return std::nullopt;
  // data[3] is widened before the 24-bit shift, so its top bit never goes into the sign of an int.
  return static_cast<uint32_t>(value->data[0] | (value->data[1] << 8) | (value->data[2] << 16) |
                               (static_cast<uint32_t>(value->data[3]) << 24));
}

std::optional<std::string> RegistryKey::ReadString(std::string_view name) const {
  const auto value = ReadValue(name);
  // REG_MULTI_SZ and the other types give nullopt; REG_EXPAND_SZ text comes back unexpanded.
  if (!value || (value->type != kRegString && value->type != kRegExpandString)) {
    return std::nullopt;
  }
  std::string text(value->data.begin(), value->data.end());
  // Cut at the first zero: data "abc\0" gives "abc".
  return text.substr(0, text.find('\0'));
}

void RegistryKey::SetValue(std::string_view name, RegistryValue value) {
  values_[Lower(name)] = std::move(value);
}

void RegistryKey::DeleteValue(std::string_view name) {
  values_.erase(Lower(name));
}

std::optional<RegistryKey> FindLocalMachineKey(std::span<const uint8_t> export_text,
                                               std::string_view key_path) {
  // Throws RegistryFileError for a damaged export; a missing key gives nullopt.
  const std::string text = DecodeExport(export_text);
  return ExportParser(text, key_path).Run();
}

std::string RegistryFilePath() {
  const char* path = std::getenv("TREVALO_REGISTRY");
  // An empty variable counts as unset.
  return (path != nullptr && *path != '\0') ? path : kDefaultRegistryPath;
}

void SetLocalMachineString(std::string_view key_path, std::string_view name,
                           std::string_view text) {
  // A line break would split the value's line, and a zero would end the text when it is read back.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos ||
      name.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw RegistryFileError("a registry text holds no line break and no zero");
  }
  const std::string path = RegistryFilePath();
  std::error_code missing;
  std::vector<uint8_t> bytes;
  if (std::filesystem::exists(path, missing)) bytes = ReadWholeFile(path);
  const bool wide = bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE;
  const bool utf8_mark =
      bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF;
  // A missing or empty file starts a new version 5 export with CRLF line ends.
  std::string export_text =
      bytes.empty() ? std::string(kHeaderVersion5) + "\r\n\r\n" : DecodeExport(bytes);
  // Refuses a file that is not an export before anything is written.
  ExportParser(export_text, key_path).Run();
  const std::string edited = SetValueLine(export_text, key_path, name, text);

  std::vector<uint8_t> out;
  // The file keeps its encoding and mark: UTF-16LE with FF FE, UTF-8 with its mark if it had one,
  // otherwise bytes as they were.
  if (wide) {
    out = {0xFF, 0xFE};
    const std::vector<uint8_t> units = Utf8ToUtf16Le(edited);
    out.insert(out.end(), units.begin(), units.end());
  } else {
    if (utf8_mark) out = {0xEF, 0xBB, 0xBF};
    out.insert(out.end(), edited.begin(), edited.end());
  }
  // What the readers will find must be what was asked for.
  const auto key = FindLocalMachineKey(out, key_path);
  if (!key || key->ReadString(name) != std::string(text)) {
    throw RegistryFileError("the edited file would not read back the value " + std::string(name));
  }
  // ReplaceFile swaps the whole file at once, so readers see the old or the new export.
  ReplaceFile(path, out);
}

std::optional<RegistryKey> OpenLocalMachineKey(std::string_view key_path) {
  const std::string path = RegistryFilePath();
  std::error_code missing;
  // A missing file gives nullopt silently; unreadable or malformed files are reported on stderr
  // and also give nullopt.
  if (!std::filesystem::exists(path, missing)) return std::nullopt;
  try {
    return FindLocalMachineKey(ReadWholeFile(path), key_path);
  } catch (const FileError& error) {
    std::fprintf(stderr, "Registry file unreadable: %s\n", error.what());
  } catch (const RegistryFileError& error) {
    std::fprintf(stderr, "Registry file %s: %s\n", path.c_str(), error.what());
  }
  return std::nullopt;
}

}  // namespace platform
