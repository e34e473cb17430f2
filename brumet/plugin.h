// Finding and loading a driver plug-in, libDRIVER.so, with its two C exports.
#ifndef BRUMET_PLUGIN_H_
#define BRUMET_PLUGIN_H_

#include <optional>
#include <stdexcept>
#include <string>

namespace brumet {

// The folder where an installed brumet keeps its plug-ins: `host_folder`/../lib/trevalo
// (/usr/lib/trevalo for /usr/bin/brumet).
std::string PrivateFolder(const std::string& host_folder);

class PluginError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first libDRIVER.so in `host_folder`, then in the folders of `search_path`
// (colon-separated, empty entries skipped), then in the installed plug-in folder
// (PrivateFolder). A driver name holding a '/' names no plug-in.
std::optional<std::string> FindPlugin(const std::string& driver, const std::string& host_folder,
                                      const std::string& search_path);

// A loaded plug-in; unloaded when destroyed. Besides PPMain and AbortProc a plug-in may
// export StopProc, which the host calls from another thread once the driver is asked to
// stop, so that PPMain returns without finishing a long scan; FactsProc, which tells the
// host what its start and stop lines say of the driver; and TraceProc, which switches the
// driver's frame trace on or off.
class Plugin {
 public:
  using MainEntry = int (*)(int host_value, const char* config);
  using AbortEntry = int (*)();
  using StopEntry = void (*)();
  using FactsEntry = int (*)(int* commands, int* devices, unsigned long long* scans);
  using TraceEntry = int (*)();

  // What FactsProc tells; nullopt for a plug-in without it.
  struct Facts {
    bool configured = false;  // commands and devices are known
    int commands = 0;
    int devices = 0;
    unsigned long long scans = 0;
  };

  // Throws PluginError naming the file and the cause when it cannot be loaded or lacks
  // PPMain or AbortProc.
  explicit Plugin(const std::string& path);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  int PPMain(int host_value, const char* config) const { return main_(host_value, config); }
  int AbortProc() const { return abort_(); }
  // Does nothing for a plug-in without StopProc.
  void StopProc() const {
    if (stop_ != nullptr) stop_();
  }
  std::optional<Facts> FactsProc() const {
    if (facts_ == nullptr) return std::nullopt;
    Facts facts;
    facts.configured = facts_(&facts.commands, &facts.devices, &facts.scans) == 0;
    return facts;
  }
  // 1 on, 0 off, -1 when the driver has no trace to switch (also for a plug-in without
  // TraceProc).
  int TraceProc() const { return trace_ != nullptr ? trace_() : -1; }
  bool HasTraceProc() const { return trace_ != nullptr; }

 private:
  void* handle_ = nullptr;
  MainEntry main_ = nullptr;
  AbortEntry abort_ = nullptr;
  StopEntry stop_ = nullptr;
  FactsEntry facts_ = nullptr;
  TraceEntry trace_ = nullptr;
};

}  // namespace brumet

#endif  // BRUMET_PLUGIN_H_
