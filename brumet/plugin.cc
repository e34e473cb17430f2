/*
 * Finds a driver plug-in file and loads it with its entry points. FindPlugin looks for
 * libDRIVER.so in a fixed order: the host's folder, then each entry of the search path, then the
 * private folder. The first regular file it finds is the one used. The Plugin constructor opens
 * that file and requires PPMain and AbortProc; StopProc, FactsProc and TraceProc are optional and
 * stay null when the plug-in lacks them.
 */
#include "brumet/plugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <vector>

namespace brumet {

// The private folder sits beside the host's folder: for /opt/t/bin it is /opt/t/ joined with
// TREVALO_PRIVATE_LIBDIR.
std::string PrivateFolder(const std::string& host_folder) {
  return (std::filesystem::path(host_folder).parent_path() / TREVALO_PRIVATE_LIBDIR).string();
}

std::optional<std::string> FindPlugin(const std::string& driver, const std::string& host_folder,
                                      const std::string& search_path) {
  // An empty name, or one holding a slash, finds nothing.
  if (driver.empty() || driver.find('/') != std::string::npos) return std::nullopt;
  std::string file = "lib" + driver + ".so";
  std::vector<std::string> folders{host_folder};
  std::istringstream entries(search_path);
  // Empty entries, as in "a::b" or a trailing colon, are skipped.
  for (std::string entry; std::getline(entries, entry, ':');) {
    if (!entry.empty()) folders.push_back(entry);
  }
  folders.push_back(PrivateFolder(host_folder));
  for (const std::string& folder : folders) {
    std::filesystem::path candidate = std::filesystem::path(folder) / file;
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate.string();
  }
  return std::nullopt;
}

namespace {

template <typename Entry>
Entry Export(void* handle, const char* name, const std::string& path) {
  dlerror();
  void* entry = dlsym(handle, name);
  if (!entry) throw PluginError("driver plug-in " + path + " has no export " + name);
  return reinterpret_cast<Entry>(entry);
}

}  // namespace

// The plug-in stays mapped until the process ends, closed or not: what it keeps for the life
// of the process (the frame trace its connections write until the exit) stays valid.
Plugin::Plugin(const std::string& path)
    : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
  if (!handle_) throw PluginError("cannot load driver plug-in " + path + ": " + dlerror());
  try {
    main_ = Export<MainEntry>(handle_, "PPMain", path);
    abort_ = Export<AbortEntry>(handle_, "AbortProc", path);
    stop_ = reinterpret_cast<StopEntry>(dlsym(handle_, "StopProc"));
    facts_ = reinterpret_cast<FactsEntry>(dlsym(handle_, "FactsProc"));
    trace_ = reinterpret_cast<TraceEntry>(dlsym(handle_, "TraceProc"));
  } catch (...) {
    dlclose(handle_);
    throw;
  }
}

Plugin::~Plugin() {
  dlclose(handle_);
}

}  // namespace brumet
