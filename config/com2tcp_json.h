// The virtual COM map's entries as JSON text, for `rtconf map`: an array of objects with
// "com" (COM port number), "port" (TCP port) and "address" (host address), in map order,
// up to the first entry without a COM number, which is where the lookup stops.
#ifndef CONFIG_COM2TCP_JSON_H_
#define CONFIG_COM2TCP_JSON_H_

#include <stdexcept>
#include <string>
#include <string_view>

#include "config/com2tcp_conf.h"

// A JSON text that describes no map; what() names the entry and member, e.g.
// "entry 2 (COM5): port 70000 is not 1 to 65535".
class MapJsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One entry per line.
std::string MapEntriesToJsonText(const CCom2TcpConf& map);

// Puts the entries of the JSON text into the first rows of `map` and ends the list behind
// them (COM number 0, TCP port 0, address "0.0.0.0"); the header and the further columns
// that the map file carries for the Ombrisk driver are left as they are. Every entry must
// name a COM number from 1 up that no other entry names, a TCP port 1 to 65535 and an
// address of 1 to 19 characters (the longest the lookup hands on); at most 255 entries.
// Throws MapJsonError and leaves `map` untouched.
void MapEntriesFromJsonText(std::string_view text, CCom2TcpConf& map);

#endif  // CONFIG_COM2TCP_JSON_H_
