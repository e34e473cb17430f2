// The comparison of a configuration about to be saved with the one in its file, walked
// in the order of the export text: one change line per difference, or the export items
// of the new configuration.
#ifndef CONFIG_CHANGE_LOG_H_
#define CONFIG_CHANGE_LOG_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/modbus_conf.h"

// One line per difference between `old_conf` (the file at `path`) and `new_conf` (what a
// save would write), global settings first, then rows 0 to 999 compared by position.
// Every line begins with `path`.
std::vector<std::string> ChangeLines(const std::string& path, const MODBUSConf& old_conf,
                                     const MODBUSConf& new_conf);

// The export text of `conf` from the "Global Settings" line on, item by item: each item
// is a number or text with the separator or line end ('\n') that follows it, and each
// heading line is one item. Only rows in use are written.
void ExportItems(const MODBUSConf& conf, const std::function<void(std::string_view)>& sink);

// A change line as the database accepts it: at most kMaxChangeLine bytes, cut before a
// UTF-8 sequence rather than through it.
inline constexpr std::size_t kMaxChangeLine = 255;
std::string CutChangeLine(std::string_view line);

#endif  // CONFIG_CHANGE_LOG_H_
