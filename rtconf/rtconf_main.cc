// rtconf: configuration files for engineers and scripts.
//   rtconf show FILE                     settings and used rows as a table
//   rtconf json [--compact] [--names] [--partial] FILE
//                                        the record as JSON (all 1000 rows, or used rows only);
//                                        a legacy file whose import stops is refused unless
//                                        --partial asks for what was read
//   rtconf write [--force] FILE          saves the JSON read from standard input, after the
//                                        checks of `check` and a test that the file's variant
//                                        holds every value (.rt2 in the path writes RT2)
//   rtconf check [--strict] FILE         every problem of a .rt3, .rt2, .rtu or .json file,
//                                        then warnings (failing the check with --strict)
//   rtconf diff [--as PATH] [--partial] OLD NEW
//                                        the window's change-log lines for saving NEW over OLD
//   rtconf help fields                   every member of the JSON form
//   rtconf test [--json] [--hex] FILE ROW
//                                        the window's test read of row ROW (from 0, as show
//                                        numbers rows), its values as the Read Result
//                                        dialog shows them; a row the test does not read fails
//   rtconf map show                      the virtual COM map the registry points to, as JSON
//   rtconf map write [CONFIG_PATH]       writes the map from the JSON read from standard
//                                        input, at the path derived from CONFIG_PATH (or the
//                                        registry's), and sets the registry value to it;
//                                        both change or, on a failure, neither
//   rtconf port show [--json]            each COM port linked in the dosdevices folder, its
//                                        path and whether a character device is there
//   rtconf port link NUMBER PATH         links COM port NUMBER to the device PATH as given
//                                        (/dev/serial/by-id/...), warning when PATH is not a
//                                        character device
//   rtconf port unlink NUMBER            removes COM port NUMBER's link
// A FILE named "-" is JSON on standard input, read up to the largest file the tool reads. Exit 0
// done, 1 failed or problems found, 2 wrong usage; messages go to standard error, one line each
// (the test read's own messages keep their line breaks), naming the file.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "rtconf/rtconf.h"
#include "trevalo_version.h"

int main(int argc, char** argv) {
  CLI::App app{"Shows, checks, compares and writes Modbus configuration files", "rtconf"};
  app.set_version_flag("--version", "rtconf " TREVALO_VERSION);
  app.require_subcommand(1);
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "rtconf: " + std::string(e.what()) + "\n";
  });
  rtconf::Arguments args;
  for (auto* add : {rtconf::AddShowCommand, rtconf::AddJsonCommand, rtconf::AddWriteCommand,
                    rtconf::AddCheckCommand, rtconf::AddDiffCommand, rtconf::AddMapCommand,
                    rtconf::AddPortCommand, rtconf::AddTestCommand, rtconf::AddHelpCommand}) {
    add(app, args);
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help is done; everything else is wrong usage.
    return app.exit(e) == 0 ? 0 : 2;
  }
  int status = 1;
  try {
    status = args.action();
  } catch (const rtconf::UsageFailure& e) {
    std::cerr << "rtconf: " << e.what() << "\n";
    return 2;
  } catch (const rtconf::Failure& e) {
    std::cerr << "rtconf: " << e.what() << "\n";
    return 1;
  }
  if (!std::cout.flush()) {
    std::cerr << "rtconf: " << args.path << ": cannot write to standard output\n";
    return 1;
  }
  return status;
}
