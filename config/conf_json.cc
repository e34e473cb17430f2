#include "config/conf_json.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "config/function_kind.h"

namespace {

using Json = nlohmann::ordered_json;

// Texts are bytes of the file; bytes that are not UTF-8 are printed as U+FFFD, and the
// text's bytes go beside it (PutText).
std::string Dump(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// JSON holds UTF-8 only: the parser refuses anything else, so it is the test a text must
// pass to come back from the JSON form as it was.
bool IsUtf8(const std::string& text) {
  try {
    [[maybe_unused]] const std::string dumped = Json(text).dump();
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

// The text as json prints it, each byte that is not UTF-8 a U+FFFD.
std::string ShownText(const std::string& bytes) {
  return Json::parse(Dump(Json(bytes))).get<std::string>();
}

constexpr std::string_view kBytesSuffix = "Bytes";

// A text member; for a text that is not UTF-8 also its bytes as hexadecimal pairs in the
// member of the same name with "Bytes" appended (Windows code-page texts: 0xB0 is a degree
// sign there), from which write takes them back.
void PutText(Json& out, const std::string& name, const std::string& text) {
  out[name] = text;
  if (IsUtf8(text)) return;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  out[name + std::string(kBytesSuffix)] = hex;
}

// The index a list field's name stands for; Function also takes the change log's names.
std::optional<int32_t> IndexOfName(std::string_view field, std::string_view name) {
  const std::vector<std::string> names = ListFieldNames(field);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int32_t>(i);
  }
  if (field == "Function") {
    for (int k = 0; k < kFunctionKindCount; ++k) {
      if (FindFunctionKind(k)->log_name == name) return k;
    }
  }
  return std::nullopt;
}

Json Value(std::string_view field, int32_t index, bool names) {
  if (names) {
    const std::vector<std::string> list = ListFieldNames(field);
    if (index >= 0 && static_cast<std::size_t>(index) < list.size()) {
      return list[static_cast<std::size_t>(index)];
    }
  }
  return index;
}

Json CommandToJson(const MOD_COMMAND& c, std::optional<int> row, bool names) {
  Json out = Json::object();
  if (row) out["Row"] = *row;
  PutText(out, "Address", c.Address);
  out["SlaveID"] = c.SlaveID;
  out["Function"] = Value("Function", c.Function, names);
  out["Count"] = c.Count;
  out["DatabasePoint"] = c.DatabasePoint;
  out["FailPoint"] = c.FailPoint;
  out["FloatType"] = Value("FloatType", c.FloatType, names);
  out["RegisterIsHex"] = c.RegisterIsHex;
  PutText(out, "Register", c.Register);
  return out;
}

Json SettingsToJson(const MODBUSConf& conf, ConfJsonForm form) {
  Json out{{"ComPort", conf.ComPort},
           {"ScanInterval", conf.ScanInterval},
           {"BaudIndex", Value("BaudIndex", conf.BaudIndex, form.names)},
           {"FailPoint", conf.FailPoint},
           {"ConfigVersion", conf.ConfigVersion},
           {"DataBitsIndex", Value("DataBitsIndex", conf.DataBitsIndex, form.names)},
           {"StopBitsIndex", Value("StopBitsIndex", conf.StopBitsIndex, form.names)},
           {"ParityIndex", Value("ParityIndex", conf.ParityIndex, form.names)},
           {"ScanPeriodPoint", conf.ScanPeriodPoint},
           {"SignalEOS", conf.SignalEOS},
           {"IPAddress", conf.IPAddress},
           {"Protocol", Value("Protocol", conf.Protocol, form.names)},
           {"NetworkPort", conf.NetworkPort}};
  if (!IsUtf8(conf.IPAddress)) {
    // Its bytes follow it, as for the command texts.
    Json reordered = Json::object();
    for (auto& [name, value] : out.items()) {
      if (name == "IPAddress") {
        PutText(reordered, name, conf.IPAddress);
      } else {
        reordered[name] = std::move(value);
      }
    }
    out = std::move(reordered);
  }
  if (!form.compact) {
    out["FormatVersion"] = conf.FormatVersion;
    out["Unversioned"] = conf.Unversioned;
  }
  return out;
}

// One member per line, and in the compact form one command per line, so that a diff of
// two versions shows the commands that changed.
std::string CompactText(const Json& settings, const std::vector<Json>& commands) {
  std::string text = "{\n";
  for (const auto& [name, value] : settings.items()) {
    text += "  " + Dump(name) + ": " + Dump(value) + ",\n";
  }
  text += "  \"Commands\": [";
  for (std::size_t i = 0; i < commands.size(); ++i) {
    text += i == 0 ? "\n    {" : ",\n    {";
    bool first = true;
    for (const auto& [name, value] : commands[i].items()) {
      text += (first ? "" : ", ") + Dump(name) + ": " + Dump(value);
      first = false;
    }
    text += "}";
  }
  text += commands.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return text;
}

// A member given twice in one object: where the object is ("Commands[2]", empty for the
// outermost), its element index when it is an element of the outermost object's Commands,
// and the member.
struct DuplicateMember {
  std::string object;
  std::optional<std::size_t> command;
  std::string member;
};

// Where in the JSON text the parser is, for messages: "Commands[2].Count"; and the first
// member given twice, which the parser itself would let the last value win.
class JsonPath {
 public:
  bool OnEvent(Json::parse_event_t event, const Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        frames_.push_back({false, 0, {}, {}});
        break;
      case Json::parse_event_t::array_start:
        frames_.push_back({true, 0, {}, {}});
        break;
      case Json::parse_event_t::key:
        if (!frames_.empty()) {
          Frame& object = frames_.back();
          object.key = parsed.get<std::string>();
          if (!object.keys.insert(object.key).second && !duplicate_) NoteDuplicate();
        }
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        NextElement();
        break;
      case Json::parse_event_t::value:
        NextElement();
        break;
    }
    return true;
  }

  const std::optional<DuplicateMember>& Duplicate() const { return duplicate_; }

  // The members of the configuration lie at most three levels deep; a deeper place is
  // shown by its first levels only.
  std::string Text() const { return Text(true); }

 private:
  struct Frame {
    bool array;
    std::size_t index;
    std::string key;
    std::set<std::string> keys;  // of an object, so far
  };

  // The path, the innermost object's key left out unless `last_key`.
  std::string Text(bool last_key) const {
    constexpr std::size_t kShownLevels = 4;
    std::string text;
    for (std::size_t level = 0; level < frames_.size(); ++level) {
      if (level == kShownLevels) return text + "...";
      const Frame& f = frames_[level];
      if (f.array) {
        text += "[" + std::to_string(f.index) + "]";
      } else if (!f.key.empty() && (last_key || level + 1 < frames_.size())) {
        text += (text.empty() ? "" : ".") + f.key;
      }
    }
    return text;
  }

  void NoteDuplicate() {
    DuplicateMember d{Text(false), std::nullopt, frames_.back().key};
    if (frames_.size() == 3 && frames_[0].key == "Commands" && frames_[1].array) {
      d.command = frames_[1].index;
    }
    duplicate_ = std::move(d);
  }

  void NextElement() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
  }
  std::vector<Frame> frames_;
  std::optional<DuplicateMember> duplicate_;
};

// "Commands[2].Count: given twice (row 17) ...": the row is the command's Row where it
// has one, else its place in Commands.
[[noreturn]] void ThrowDuplicate(const DuplicateMember& d, const Json& parsed) {
  std::string message = (d.object.empty() ? "" : d.object + ".") + d.member + ": given twice";
  if (d.command) {
    std::size_t row = *d.command;
    const Json& commands = parsed["Commands"];
    if (commands.is_array() && *d.command < commands.size()) {
      const Json& command = commands[*d.command];
      if (command.is_object() && command.contains("Row") && command["Row"].is_number_unsigned()) {
        row = command["Row"].get<std::size_t>();
      }
    }
    message += " (row " + std::to_string(row) + ")";
  }
  throw ConfJsonError(message + "; a member may appear once in its object");
}

Json Parse(std::string_view text) {
  JsonPath path;
  Json parsed = Json::parse(
      text,
      [&path](int, Json::parse_event_t event, Json& value) { return path.OnEvent(event, value); },
      false);
  if (!parsed.is_discarded()) {
    if (path.Duplicate()) ThrowDuplicate(*path.Duplicate(), parsed);
    return parsed;
  }
  // Parsed again only to learn the cause; the first pass said where.
  const std::string where = path.Text();
  std::string cause = "not valid JSON";
  try {
    [[maybe_unused]] const Json again = Json::parse(text);
  } catch (const Json::out_of_range& e) {
    // A number beyond the range of a double, such as 1e400.
    throw ConfJsonError((where.empty() ? "" : where + ": ") + "not a 32-bit integer (" + e.what() +
                        ")");
  } catch (const Json::exception& e) {
    cause += std::string(": ") + e.what();
  }
  throw ConfJsonError(where.empty() ? cause : cause + " (in " + where + ")");
}

int32_t Int32From(const Json& value, const std::string& where, std::string_view field) {
  if (value.is_string() && !ListFieldNames(field).empty()) {
    if (const auto index = IndexOfName(field, value.get<std::string>())) return *index;
    throw ConfJsonError(where + ": " + Dump(value) +
                        " is not an entry of its list (rtconf help fields)");
  }
  if (value.is_number_float()) {
    throw ConfJsonError(where + ": not a 32-bit integer: " + Dump(value));
  }
  if (!value.is_number_integer()) {
    throw ConfJsonError(where + (ListFieldNames(field).empty()
                                     ? ": expected an integer"
                                     : ": expected an integer or a name"));
  }
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > uint64_t{std::numeric_limits<int32_t>::max()}) {
      throw ConfJsonError(where + ": out of the 32-bit range: " + Dump(value));
    }
    return static_cast<int32_t>(value.get<uint64_t>());
  }
  const auto number = value.get<int64_t>();
  if (number < std::numeric_limits<int32_t>::min() ||
      number > std::numeric_limits<int32_t>::max()) {
    throw ConfJsonError(where + ": out of the 32-bit range: " + Dump(value));
  }
  return static_cast<int32_t>(number);
}

std::string TextFrom(const Json& value, const std::string& where) {
  if (!value.is_string()) throw ConfJsonError(where + ": expected a string");
  return value.get<std::string>();
}

std::string BytesFrom(const Json& value, const std::string& where) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  const std::string hex = value.is_string() ? value.get<std::string>() : std::string();
  const bool pairs = value.is_string() && hex.size() % 2 == 0 &&
                     std::all_of(hex.begin(), hex.end(), [&](char c) { return digit(c) >= 0; });
  if (!pairs) {
    throw ConfJsonError(where + ": expected the text's bytes as pairs of hexadecimal digits");
  }
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
  }
  return bytes;
}

// A text member and its bytes member, either or both given.
struct TextInput {
  std::optional<std::string> text;
  std::optional<std::string> bytes;

  // Takes `name` when it is `field` or its bytes member.
  bool Take(const std::string& field, const std::string& name, const Json& value,
            const std::string& where) {
    if (name == field) {
      text = TextFrom(value, where);
    } else if (name == field + std::string(kBytesSuffix)) {
      bytes = BytesFrom(value, where);
    } else {
      return false;
    }
    return true;
  }

  // The bytes where given, else the text. Both given must agree, so that an edit of the
  // text is not lost to bytes left beside it.
  void Into(std::string& target, const std::string& where) const {
    if (bytes && text && ShownText(*bytes) != *text) {
      throw ConfJsonError(where + ": " + Dump(Json(*text)) + " is not the text of " + where +
                          std::string(kBytesSuffix) + " (" + Dump(Json(*bytes)) +
                          "): change one of them and leave the other out");
    }
    if (bytes) {
      target = *bytes;
    } else if (text) {
      target = *text;
    }
  }
};

int32_t* GlobalMember(MODBUSConf& conf, std::string_view name) {
  if (name == "ComPort") return &conf.ComPort;
  if (name == "ScanInterval") return &conf.ScanInterval;
  if (name == "BaudIndex") return &conf.BaudIndex;
  if (name == "FailPoint") return &conf.FailPoint;
  if (name == "ConfigVersion") return &conf.ConfigVersion;
  if (name == "DataBitsIndex") return &conf.DataBitsIndex;
  if (name == "StopBitsIndex") return &conf.StopBitsIndex;
  if (name == "ParityIndex") return &conf.ParityIndex;
  if (name == "ScanPeriodPoint") return &conf.ScanPeriodPoint;
  if (name == "SignalEOS") return &conf.SignalEOS;
  if (name == "Protocol") return &conf.Protocol;
  if (name == "NetworkPort") return &conf.NetworkPort;
  // Save always writes format 2; the member is accepted so json output reads back.
  if (name == "FormatVersion") return &conf.FormatVersion;
  return nullptr;
}

int32_t* CommandMember(MOD_COMMAND& command, std::string_view name) {
  if (name == "SlaveID") return &command.SlaveID;
  if (name == "Function") return &command.Function;
  if (name == "Count") return &command.Count;
  if (name == "DatabasePoint") return &command.DatabasePoint;
  if (name == "FailPoint") return &command.FailPoint;
  if (name == "FloatType") return &command.FloatType;
  if (name == "RegisterIsHex") return &command.RegisterIsHex;
  return nullptr;
}

// A command of the JSON and the row it names, when it names one.
std::pair<MOD_COMMAND, std::optional<int32_t>> CommandFromJson(const Json& in,
                                                               const std::string& where) {
  if (!in.is_object()) throw ConfJsonError(where + ": expected an object");
  MOD_COMMAND command = MOD_COMMAND::ResetRecord();
  std::optional<int32_t> row;
  TextInput address;
  TextInput register_text;
  for (const auto& [name, value] : in.items()) {
    const std::string member = where + "." + name;
    if (address.Take("Address", name, value, member) ||
        register_text.Take("Register", name, value, member)) {
      continue;
    }
    if (name == "Row") {
      row = Int32From(value, member, name);
      if (*row < 0 || *row >= MODBUSConf::kCommandRows) {
        throw ConfJsonError(member + ": " + std::to_string(*row) + " is outside 0 to 999");
      }
    } else if (int32_t* field = CommandMember(command, name)) {
      *field = Int32From(value, member, name);
    } else {
      throw ConfJsonError(member + ": unknown member");
    }
  }
  address.Into(command.Address, where + ".Address");
  register_text.Into(command.Register, where + ".Register");
  return {command, row};
}

void CommandsFromJson(const Json& in, MODBUSConf& conf) {
  if (!in.is_array()) throw ConfJsonError("Commands: expected an array");
  if (in.size() > conf.Commands.size()) {
    throw ConfJsonError("Commands: more than " + std::to_string(conf.Commands.size()) + " rows");
  }
  std::vector<int> given_by(conf.Commands.size(), -1);
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::string where = "Commands[" + std::to_string(i) + "]";
    auto [command, row] = CommandFromJson(in[i], where);
    const std::size_t at = row ? static_cast<std::size_t>(*row) : i;
    if (given_by[at] >= 0) {
      throw ConfJsonError(where + ": row " + std::to_string(at) + " is given by Commands[" +
                          std::to_string(given_by[at]) + "] already");
    }
    given_by[at] = static_cast<int>(i);
    // The window keeps no unused row: each is written as a filler record.
    conf.Commands[at] = command.InUse() ? command : MOD_COMMAND::FillerRecord();
  }
}

}  // namespace

std::vector<std::string> ListFieldNames(std::string_view field) {
  std::vector<std::string> names;
  if (field == "Function") {
    for (int k = 0; k < kFunctionKindCount; ++k)
      names.emplace_back(FindFunctionKind(k)->editor_name);
  } else if (field == "BaudIndex") {
    for (int rate : kBaudRates) names.push_back(std::to_string(rate));
  } else if (field == "DataBitsIndex") {
    names = {"7", "8"};
  } else if (field == "StopBitsIndex") {
    names = {"1", "2"};
  } else if (field == "ParityIndex") {
    names.assign(kParityNames.begin(), kParityNames.end());
  } else if (field == "Protocol") {
    names.assign(kProtocolNames.begin(), kProtocolNames.end());
  } else if (field == "FloatType") {
    names.assign(kFloatTypeNames.begin(), kFloatTypeNames.end());
  }
  return names;
}

std::string ConfToJsonText(const MODBUSConf& conf, ConfJsonForm form) {
  const Json settings = SettingsToJson(conf, form);
  if (!form.compact) {
    Json out = settings;
    Json commands = Json::array();
    for (const MOD_COMMAND& command : conf.Commands) {
      commands.push_back(CommandToJson(command, std::nullopt, form.names));
    }
    out["Commands"] = std::move(commands);
    return Dump(out, 2) + "\n";
  }
  std::vector<Json> commands;
  for (std::size_t row = 0; row < conf.Commands.size(); ++row) {
    if (!conf.Commands[row].InUse()) continue;
    commands.push_back(CommandToJson(conf.Commands[row], static_cast<int>(row), form.names));
  }
  return CompactText(settings, commands);
}

MODBUSConf ConfFromJsonText(std::string_view text) {
  const Json in = Parse(text);
  if (!in.is_object()) throw ConfJsonError("expected a JSON object");
  MODBUSConf conf;
  conf.TakeSettings(NewSettings());
  conf.Commands.fill(MOD_COMMAND::FillerRecord());
  TextInput ip_address;
  for (const auto& [name, value] : in.items()) {
    if (ip_address.Take("IPAddress", name, value, name)) continue;
    if (name == "Unversioned") {
      // Describes the file that was read; a saved file always carries its format number.
      if (!value.is_boolean()) throw ConfJsonError(name + ": expected true or false");
    } else if (name == "Commands") {
      CommandsFromJson(value, conf);
    } else if (int32_t* field = GlobalMember(conf, name)) {
      *field = Int32From(value, name, name);
    } else {
      throw ConfJsonError(name + ": unknown member");
    }
  }
  ip_address.Into(conf.IPAddress, "IPAddress");
  return conf;
}

std::vector<std::pair<int, int>> PackUsedRows(MODBUSConf& conf) {
  std::vector<std::pair<int, int>> moved;
  int next = 0;
  for (int row = 0; row < MODBUSConf::kCommandRows; ++row) {
    MOD_COMMAND& command = conf.Commands[static_cast<std::size_t>(row)];
    if (!command.InUse()) continue;
    if (row != next) {
      conf.Commands[static_cast<std::size_t>(next)] = std::move(command);
      moved.emplace_back(row, next);
    }
    ++next;
  }
  for (int row = next; row < MODBUSConf::kCommandRows; ++row) {
    conf.Commands[static_cast<std::size_t>(row)] = MOD_COMMAND::FillerRecord();
  }
  return moved;
}
