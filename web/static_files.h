// The view's scripts and style sheet, served as files of their own (the pages carry no inline
// script, so the Content-Security-Policy can forbid it). They are built into the program from
// web/static/, so the view needs no folder of its own to find them.
#ifndef WEB_STATIC_FILES_H_
#define WEB_STATIC_FILES_H_

#include <string_view>

namespace web {

struct StaticFile {
  const char* type;
  std::string_view content;
};

// The file `name` ("app.js") under /static/, or nullptr.
const StaticFile* FindStaticFile(std::string_view name);

}  // namespace web

#endif  // WEB_STATIC_FILES_H_
