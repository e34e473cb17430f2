/*
 * Converts the map's entries to and from JSON text. MapEntriesToJsonText writes one compact object
 * per line, up to the first entry with a COM number below 1. MapEntriesFromJsonText first parses
 * the whole text, checks each entry through ParseEntry and IntegerMember and refuses duplicate COM
 * numbers, all into a local list. Only then does it overwrite the first rows and reset the rest,
 * so an error leaves the map as it was. ordered_json writes the members in the order com, port,
 * address.
 */
#include "config/com2tcp_json.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

// The lookup's address output holds 19 characters and a zero.
constexpr std::size_t kMaxAddressLength = 19;

struct Entry {
  int32_t com = 0;
  int32_t port = 0;
  std::string address;
};

// Gives a member as int64. An unsigned value beyond the int64 range is clamped to the int64
// maximum, so the range checks refuse it instead of seeing a wrapped negative number. A value such
// as 5.0 fails is_number_integer.
int64_t IntegerMember(const Json& entry, const char* name, const std::string& where) {
  const auto it = entry.find(name);
  if (it == entry.end()) throw MapJsonError(where + ": no \"" + name + "\"");
  if (!it->is_number_integer()) {
    throw MapJsonError(where + ": \"" + name + "\" " + it->dump() + " is not an integer");
  }
  return it->is_number_unsigned() && it->get<uint64_t>() > std::numeric_limits<int64_t>::max()
             ? std::numeric_limits<int64_t>::max()
             : it->get<int64_t>();
}

Entry ParseEntry(const Json& json, std::size_t index) {
  std::string where = "entry " + std::to_string(index + 1);
  if (!json.is_object()) throw MapJsonError(where + ": " + json.dump() + " is not an object");
  // Unknown members are refused before any value is checked, so a misspelt name is reported as
  // unknown rather than as a missing member.
  for (const auto& [name, value] : json.items()) {
    if (name != "com" && name != "port" && name != "address") {
      throw MapJsonError(where + ": unknown member \"" + name +
                         "\" (an entry has com, port, "
                         "address)");
    }
  }
  Entry entry;
  const int64_t com = IntegerMember(json, "com", where);
  // COM 0 is refused because MapEntriesToJsonText stops at the first entry whose number is below
  // 1, which would drop every entry after it.
  if (com < 1 || com > std::numeric_limits<int32_t>::max()) {
    throw MapJsonError(where + ": com " + std::to_string(com) +
                       " is not a COM port number (1 up; 0 would end the map here)");
  }
  entry.com = static_cast<int32_t>(com);
  where += " (COM" + std::to_string(com) + ")";
  const int64_t port = IntegerMember(json, "port", where);
  if (port < 1 || port > 65535) {
    throw MapJsonError(where + ": port " + std::to_string(port) + " is not 1 to 65535");
  }
  entry.port = static_cast<int32_t>(port);
  const auto address = json.find("address");
  if (address == json.end()) throw MapJsonError(where + ": no \"address\"");
  if (!address->is_string()) {
    throw MapJsonError(where + ": address " + address->dump() + " is not a text");
  }
  entry.address = address->get<std::string>();
  // The limit counts bytes, so an address with multi-byte UTF-8 characters holds fewer than 19 of
  // them; an embedded zero is refused as well.
  if (entry.address.empty() || entry.address.size() > kMaxAddressLength ||
      entry.address.find('\0') != std::string::npos) {
    throw MapJsonError(where + ": address \"" + entry.address + "\" is not 1 to " +
                       std::to_string(kMaxAddressLength) + " characters");
  }
  return entry;
}

}  // namespace

std::string MapEntriesToJsonText(const CCom2TcpConf& map) {
  std::string text = "[";
  // The loop ends at the first COM number below 1, so entries after that row are not written even
  // when they hold numbers.
  for (int i = 0; i < CCom2TcpConf::kEntries && map.ComNumber[i] >= 1; ++i) {
    const Json entry = {
        {"com", map.ComNumber[i]}, {"port", map.TcpPort[i]}, {"address", map.TcpAddress[i]}};
    // dump(-1) keeps each object on one line; error_handler_t::replace writes invalid UTF-8 in an
    // address as U+FFFD instead of throwing.
    text += (i == 0 ? "\n  " : ",\n  ") +
            entry.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  }
  // An empty map gives "[]\n"; otherwise the closing bracket goes on a line of its own.
  return text + (text.size() > 1 ? "\n]\n" : "]\n");
}

void MapEntriesFromJsonText(std::string_view text, CCom2TcpConf& map) {
  Json json;
  try {
    json = Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw MapJsonError(std::string("not JSON: ") + e.what());
  }
  if (!json.is_array()) {
    throw MapJsonError("not an array of entries {\"com\": ..., \"port\": ..., \"address\": ...}");
  }
  // Checked before any entry is parsed, so an oversized array fails at once.
  if (json.size() > static_cast<std::size_t>(CCom2TcpConf::kEntries)) {
    throw MapJsonError(std::to_string(json.size()) + " entries: the map holds " +
                       std::to_string(CCom2TcpConf::kEntries));
  }
  std::vector<Entry> entries;
  std::set<int32_t> coms;
  for (std::size_t i = 0; i < json.size(); ++i) {
    entries.push_back(ParseEntry(json[i], i));
    if (!coms.insert(entries.back().com).second) {
      throw MapJsonError("entry " + std::to_string(i + 1) + ": COM" +
                         std::to_string(entries.back().com) +
                         " is in the map already (the lookup would take only the last)");
    }
  }
  // Rows past the list are reset, so no COM number from the old map remains after the last entry
  // and the map ends there.
  for (std::size_t i = 0; i < static_cast<std::size_t>(CCom2TcpConf::kEntries); ++i) {
    const bool listed = i < entries.size();
    map.ComNumber[i] = listed ? entries[i].com : 0;
    map.TcpPort[i] = listed ? entries[i].port : 0;
    map.TcpAddress[i] = listed ? entries[i].address : "0.0.0.0";
  }
}
