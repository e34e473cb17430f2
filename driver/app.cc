/*
 * Builds the engine services the driver hands over: virtual COM lookup failures become system
 * messages, and pauses use the database's wait.
 */
#include "driver/app.h"

#include <string>

#include "config/virtual_com_lookup.h"
#include "dbclient/vomrel_client.h"

namespace driver {

EngineServices DriverEngineServices() {
  return {.FindVirtualCom =
              VirtualComLookupFor([](const std::string& text) { PostSystemMessage(text.c_str()); }),
          .Pause = [](int ms) { WaitMilliseconds(ms); }};
}

}  // namespace driver
