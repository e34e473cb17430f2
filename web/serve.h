// `vomrel serve`: the operators' web view, as a subcommand of the tool.
#ifndef WEB_SERVE_H_
#define WEB_SERVE_H_

#include <CLI/CLI.hpp>

namespace web {

// Adds `serve` (and `serve passwd`) to the tool's command line. The tool's --db and
// --db-timeout choose the database as for every command; the subcommand runs while the
// command line is read and ends the process with its exit status.
void AddServeCommand(CLI::App& app);

}  // namespace web

#endif  // WEB_SERVE_H_
