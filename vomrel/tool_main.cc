// vomrel: the operators' tool over the point database. Exit status 0 done, 1 failed, 2 wrong
// usage.
#include <errno.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <iostream>
#include <iterator>
#include <utility>

#include "mqtt/command.h"
#include "trevalo_version.h"
#include "vomrel/output_request.h"
#include "vomrel/store.h"
#include "vomrel/tool.h"
#include "web/serve.h"

namespace {

using vomrel::tool::kDone;
using vomrel::tool::kFailed;
using vomrel::tool::kWrongUsage;

// How long a command waits for the database by default, in seconds: long enough for the
// busiest driver's commit, short enough that an operator is told rather than left waiting.
constexpr double kDefaultDbTimeoutS = 10.0;

// Shown under every --help through app.footer. It explains the status bits, the JSON keys, how the
// database is chosen and what copy does.
constexpr char kHelpFooter[] = R"footer(
Point status bits:
  0x01  in use by a driver (set when it claims the point)
  0x04  an output: the driver sends the point's value to its device
  0x08  owned by a running driver (OWNER shows its slot); lost when that driver ends
  0x10  failed value: the device did not answer, the point was not read since its
        driver claimed it, or that driver is gone (STATUS says "driver gone": it ended
        without returning its slot, or on a server its lease ran out). AGE grows from the
        last value the driver stored.
A driver claims inputs with 0x19 and outputs with 0x0D; a good read shows 0x09.

JSON keys (--json): points: point, value, status, failed (0x10 set), time (last value or
text stored by a driver, ISO 8601 UTC with milliseconds, null when never), owner (slot or
null), owner_host (its machine, in a database on a server), pending (an output value waits
for its driver), delivered (the owning driver's word on the last value set: true sent to
the device, false not sent, null no word since it was set), text, descriptor, tag, units,
alarm. slots: slot, name, configuration, pid, terminate, state (running; gone: its driver
ended without returning it, or its lease ran out, and no writer has freed it yet; free),
and host in a database on a server. messages, changes: time, origin, text.
devices: slot, device (address:port, or the serial port's name), unit (unit identifier or
slave address), requests, good, timeouts, exceptions (exception replies), errors (connection
lost or refused, no channel, bad replies), last_error (the last failure's text),
last_error_time and last_good_time (ISO 8601 UTC with milliseconds, null when never),
rtt_ms_last, rtt_ms_mean, rtt_ms_max (round trips of good requests), and host in a
database on a server. A driver publishes them at the end of a scan in which they changed;
they start afresh when a driver starts in the slot and stay after it ends.

The database is --db, else $VOMREL_DB, else the settings file's database, else
/var/lib/trevalo/vomrel.db: a file, or a PostgreSQL database as a postgresql:// URI (the
password from ~/.pgpass or $PGPASSFILE). The settings file is /etc/trevalo/trevalo.conf
($TREVALO_CONF names another): "key = value" lines with the keys database, history,
db_timeout, trace and trace_size; '#' starts a comment line. db-info says which database is
used, what chose it and its schema version. When $VOMREL_DB names another database than the
settings file, every command says so on standard error. On a server
each machine has its own slots 0 to 31 under its host name ($VOMREL_HOST overrides it);
slots lists those of every machine, terminate acts on this machine's. get, points, messages,
changes, slots, devices, watch and copy only read it and never create it. The commands that
write free the slots of drivers that are gone, marking their points failed in the database,
with a system message for each. A new database folder gets mode 2775 and the file 0664, for a
group of operators. VOMREL_HISTORY sets how many lines the messages and the changes each
keep (default the settings file's history, else 100000).

set --wait prints one line once the owning driver has answered: "point 310 = 600:
delivered by Modbus in slot 0 (plant.rt3)", or "point 310 = 600: not delivered: " and the
driver's newest message on the point since the request (exit 1). Without an answer it says
on standard error where the request is, and exits 1.

No command waits longer than --db-timeout (default $VOMREL_DB_TIMEOUT, else the settings
file's db_timeout, else 10) seconds for
the database: for a lock that another process or session holds (a driver commits its scan
under the write lock, briefly), for a server's answer or a connection. It then gives up with
a message naming the database and what it waited for, and exits 1. Reads of a database file
wait for no writer.

copy --to DB copies the whole database in use to DB (a file, created when missing, or a
postgresql:// URI), either way, in one transaction on DB: a copy that fails leaves DB as it
was (a file it created is removed). Copied: every point with its value, status, text,
descriptor, tag, units, alarm flags, pending request, time and the driver's word on its
last request; the system messages and change lines with their ids and times, in their
order; the device rows of every slot (from a file, under this machine's name on a server;
to a file, one machine's row per slot, device and unit). Not copied: the driver slots,
their claims and leases, and point owners (a point owned by a running driver loses the
owned bit), the alarm event queue and the scan counter: drivers claim slots and points
afresh. The source is read as of one moment and not changed. A target that holds points,
lines or device rows is refused unless --replace empties it first, in the same
transaction; a source on which drivers run is refused unless --while-running. It prints
"copied 10000 points, 1000 system messages, 1000 change lines, 12 device rows from ... to
...".

Exit status: 0 done, 1 failed, 2 wrong usage.)footer";

// Only stores the sig_atomic_t flag. Loops such as messages --follow and watch test it between
// waits, so they end and return kDone.
void OnInterrupt(int) {
  vomrel::tool::interrupted = 1;
}

}  // namespace

// Parses the command line and resolves the database and the timeout. It opens the store for
// reading or writing as the command needs, then runs the command. Parse errors and UsageError exit
// 2, and any other exception exits 1.
int main(int argc, char** argv) {
  CLI::App app{"vomrel: the operators' tool over the point database"};
  app.set_version_flag("--version", "vomrel " TREVALO_VERSION);
  app.footer(kHelpFooter);
  // Exactly one subcommand must be given; none, or a second one, is a parse error that exits 2.
  app.require_subcommand(1);
  // Lets the parent's --db, --json and --db-timeout also follow the subcommand, as in "vomrel
  // points --json".
  app.fallthrough();
  vomrel::tool::ToolArguments a;
  std::string database;
  app.add_option("--db", database,
                 "point database (default: $VOMREL_DB, else the settings file's database)");
  app.add_flag("--json", a.as_json, "list as a JSON array of objects");
  // The value stays at 10 only when neither the option, the environment nor the settings file sets
  // it (see the check after parsing).
  double db_timeout_s = kDefaultDbTimeoutS;
  auto* db_timeout = app.add_option(
      "--db-timeout", db_timeout_s,
      "seconds to wait for the database before giving up (default $VOMREL_DB_TIMEOUT, else the "
      "settings file's db_timeout, else 10)");
  // With the environment variable set, CLI11 counts it as given, so count() is nonzero. The range
  // turns 0 or 7200 into a parse error, exit 2.
  db_timeout->envname("VOMREL_DB_TIMEOUT")->check(CLI::Range(0.1, 3600.0));

  auto* points = app.add_subcommand("points", "points that exist, from FROM to TO");
  // FROM and TO are optional; the defaults 1 and INT_MAX make a bare "points" list every point.
  // PositiveNumber rejects 0 and negatives.
  points->add_option("FROM", a.from)->check(CLI::PositiveNumber);
  points->add_option("TO", a.to)->check(CLI::PositiveNumber);

  auto* get = app.add_subcommand("get", "one point");
  get->add_option("POINT", a.point)->required()->check(CLI::PositiveNumber);

  auto* set = app.add_subcommand(
      "set",
      "output value: stores it and requests its write by the driver that owns the point "
      "(refused for a point a driver reads from its device)");
  set->add_option("POINT", a.point)->required()->check(CLI::PositiveNumber);
  // No range check at parse time; ValueDoesNotFit tests the value after parsing.
  set->add_option("VALUE", a.value)->required();
  auto* wait_flag = set->add_flag(
      "--wait", a.wait,
      "wait for the owning driver's word: exit 0 once the device took the value; 1 when it was "
      "not sent (with the driver's message on why), when no driver answers within --timeout, "
      "or when no running driver owns the point");
  // needs(wait_flag) makes --timeout without --wait a parse error.
  set->add_option("--timeout", a.timeout_s, "with --wait: seconds to wait (default 30)")
      ->check(CLI::Range(0.1, 86400.0))
      ->needs(wait_flag);

  auto* status = app.add_subcommand("status", "replace a point's status");
  status->add_option("POINT", a.point)->required()->check(CLI::PositiveNumber);
  // STATUS is kept as text in a.number, the same field that alarm's FLAGS fills; only one
  // subcommand runs, so they never clash.
  status->add_option("STATUS", a.number)->required();

  auto* describe = app.add_subcommand("describe", "set a point's descriptor, tag or units");
  describe->add_option("POINT", a.point)->required()->check(CLI::PositiveNumber);
  describe->add_option("--descriptor", a.descriptor);
  describe->add_option("--tag", a.tag);
  describe->add_option("--units", a.units);

  auto* alarm = app.add_subcommand("alarm", "set a point's alarm flags and queue an event");
  alarm->add_option("POINT", a.point)->required()->check(CLI::PositiveNumber);
  alarm->add_option("FLAGS", a.number)->required();

  auto* messages = app.add_subcommand("messages", "system messages");
  messages->add_flag("--follow", a.follow, "keep printing new messages until Ctrl-C");
  messages
      ->add_option("--interval", a.interval_ms,
                   "with --follow: milliseconds between looks at a database file (on a server: "
                   "the longest wait)")
      ->check(CLI::Range(10, 60000));

  auto* changes = app.add_subcommand("changes", "configuration change lines");
  auto* slots = app.add_subcommand("slots", "driver slots in use");
  auto* db_info = app.add_subcommand(
      "db-info",
      "the database in use (a server without its password), what chose it (--db, VOMREL_DB, "
      "the settings file, or the built-in default) and its schema version");
  auto* devices = app.add_subcommand(
      "devices",
      "the devices each driver talks to: requests, good replies, failures by kind, the last "
      "failure and round-trip times, counted since the driver started");

  auto* terminate = app.add_subcommand("terminate", "ask the driver in a slot to stop");
  // The range is checked here, before TerminateCommand indexes ListSlots() with at().
  terminate->add_option("SLOT", a.slot)->required()->check(CLI::Range(0, kDriverSlotCount - 1));

  auto* watch = app.add_subcommand("watch", "live table of points, refreshed as scans end");
  watch->add_option("FROM", a.from)->check(CLI::PositiveNumber);
  watch->add_option("TO", a.to)->check(CLI::PositiveNumber);
  // PositiveNumber rejects --count 0. The ToolArguments default of 0, which WatchCommand reads as
  // no limit, therefore only applies when --count is absent.
  watch->add_option("--count", a.count, "end after this many refreshes")
      ->check(CLI::PositiveNumber);
  watch
      ->add_option("--interval", a.interval_ms,
                   "milliseconds between looks at a database file (on a server: the longest wait)")
      ->check(CLI::Range(10, 60000));

  auto* copy = app.add_subcommand(
      "copy",
      "copy the whole point database (points with every field, system messages, change lines, "
      "device rows; not the driver slots) to the database --to names, a file or a server, in "
      "one transaction; described below");
  copy->add_option("--to", a.copy_target, "the target database; a file is created")->required();
  copy->add_flag("--replace", a.replace,
                 "empty a target that holds points, lines or device rows first, in the same "
                 "transaction (without it such a target is refused)");
  copy->add_flag("--while-running", a.while_running,
                 "copy even while drivers run on the database: the copy holds the moment it was "
                 "read (a backup); what the drivers store afterwards is not in it");

  mqtt::AddMqttCommand(app);
  web::AddServeCommand(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // app.exit prints the help, the version or the error. It returns 0 for --help and --version,
    // which exit 0; any other error exits 2.
    return app.exit(error) == 0 ? kDone : kWrongUsage;
  }

  // Each command, and whether it only reads the database (then it never creates it).
  const std::pair<CLI::App*, std::pair<bool, vomrel::tool::Command>> commands[] = {
      {points, {true, vomrel::tool::PointsCommand}},
      {get, {true, vomrel::tool::GetCommand}},
      {set, {false, vomrel::tool::SetCommand}},
      {status, {false, vomrel::tool::StatusCommand}},
      {describe, {false, vomrel::tool::DescribeCommand}},
      {alarm, {false, vomrel::tool::AlarmCommand}},
      {messages, {true, vomrel::tool::MessagesCommand}},
      {changes, {true, vomrel::tool::ChangesCommand}},
      {slots, {true, vomrel::tool::SlotsCommand}},
      {devices, {true, vomrel::tool::DevicesCommand}},
      {terminate, {false, vomrel::tool::TerminateCommand}},
      {watch, {true, vomrel::tool::WatchCommand}},
      {copy, {true, vomrel::tool::CopyCommand}},
      {db_info, {true, vomrel::tool::DbInfoCommand}},
  };
  // Installed after parsing and before any database work. From here SIGINT and SIGTERM no longer
  // end the process: only loops that test interrupted stop early, and other commands run to their
  // end.
  signal(SIGINT, OnInterrupt);
  signal(SIGTERM, OnInterrupt);
  try {
    // database is empty when --db was not given, leaving the choice to VOMREL_DB, the settings
    // file or the built-in default.
    const vomrel::DatabaseChoice choice = vomrel::ChooseDatabase(database);
    a.path = choice.path;
    // set_aside holds the settings file's database when VOMREL_DB names another. The warning goes
    // to standard error so that JSON on standard output stays parseable.
    if (choice.set_aside) {
      std::cerr << "vomrel: warning: using the database " << vomrel::ShownDatabaseName(a.path)
                << " that VOMREL_DB names, not " << vomrel::ShownDatabaseName(*choice.set_aside)
                << " that the settings file " << choice.settings_file << " names\n";
    }
    // Zero only when neither --db-timeout nor VOMREL_DB_TIMEOUT was given. Only then does the
    // settings file's db_timeout replace the 10-second default.
    if (db_timeout->count() == 0) {
      if (std::optional<double> seconds = vomrel::SettingsDbTimeout()) db_timeout_s = *seconds;
    }
    // Printed and flushed before the store is opened, so the chosen database and its source show
    // even when opening fails.
    if (db_info->parsed()) {
      std::cout << "database: " << vomrel::ShownDatabaseName(a.path) << '\n'
                << "chosen by: " << choice.source << '\n';
      std::cout.flush();
    }
    const auto command = std::find_if(std::begin(commands), std::end(commands),
                                      [](const auto& c) { return c.first->parsed(); });
    const auto [only_reads, run] = command->second;
    // Checked before any store is opened, so a value that does not fit exits 2 and creates no
    // database.
    if (set->parsed()) {
      if (std::optional<std::string> why = vomrel::ValueDoesNotFit(a.value)) {
        throw vomrel::tool::UsageError(*why);
      }
    }
    // lround gives 0.1 s as 100 ms and 2.5 s as 2500 ms. It also rounds 0.29 * 1000, which is a
    // little under 290, up to 290 rather than truncating it to 289.
    a.time_limit = std::chrono::milliseconds(std::lround(db_timeout_s * 1000.0));
    // Reading commands take OpenStoreForReading, which by the help text never creates the
    // database. The others may create it.
    auto store = only_reads ? vomrel::OpenStoreForReading(a.path, a.time_limit)
                            : vomrel::OpenStore(a.path, a.time_limit);
    // Only writing commands free the slots of gone drivers, passing glibc's
    // program_invocation_short_name.
    if (!only_reads) store->FreeGoneSlots(program_invocation_short_name);
    return run(*store, a);
  } catch (const vomrel::tool::UsageError& error) {
    std::cerr << "vomrel: " << error.what() << '\n';
    return kWrongUsage;
  } catch (const std::exception& error) {
    std::cerr << "vomrel: " << error.what() << '\n';
    return kFailed;
  }
}
