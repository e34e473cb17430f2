/*
 * Feeds the test read from the main window. It copies the editor row and connection settings into
 * a request, and gives the engine a virtual COM lookup that reports through system messages.
 */
#include "confprog/test_read_window.h"

#include "config/virtual_com_lookup.h"
#include "confprog/skerrin_dlg.h"
#include "dbclient/vomrel_client.h"
#include "protocol/modbus_main_protocol.h"

// The Address field becomes the slave for every protocol. The IP address comes from the control,
// not the fields.
TestReadRequest TestReadRequestFrom(CSkerrinDlg& dialog) {
  const SkerrinFields& f = dialog.fields();
  TestReadRequest r;
  r.Protocol = f.Protocol;
  r.IpAddress = dialog.view().IpAddress();
  r.NetworkPort = f.NetworkPort;
  r.ComPort = f.ComPort;
  r.BaudIndex = f.BaudIndex;
  r.DataBitsIndex = f.DataBitsIndex;
  r.StopBitsIndex = f.StopBitsIndex;
  r.ParityIndex = f.ParityIndex;
  r.Slave = f.Address;
  r.Function = f.Function;
  r.Register = f.Register;
  r.Count = f.Count;
  r.FloatType = f.FloatType;
  r.CommandCount = dialog.commands().size();
  return r;
}

// No pause is given to the engine.
EngineServices WindowEngineServices() {
  return {.FindVirtualCom =
              VirtualComLookupFor([](const std::string& text) { PostSystemMessage(text.c_str()); }),
          .Pause = {}};
}
