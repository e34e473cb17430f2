# Writes OUTPUT, a C++ file that defines web::FindStaticFile over the files FILES (paths
# separated by '|', each served under its own name), read at build time.
string(REPLACE "|" ";" FILES "${FILES}")
set(entries "")
foreach(path IN LISTS FILES)
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" content)
  if(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  else()
    set(type "text/css; charset=utf-8")
  endif()
  string(APPEND entries "    {\"${name}\", {\"${type}\", R\"vomrel_static(${content})vomrel_static\"}},\n")
endforeach()
file(WRITE "${OUTPUT}.new" "// Made by web/embed_static.cmake from web/static/.
#include <map>
#include <string>

#include \"web/static_files.h\"

namespace web {

const StaticFile* FindStaticFile(std::string_view name) {
  static const std::map<std::string, StaticFile, std::less<>> files = {
${entries}  };
  auto found = files.find(name);
  return found == files.end() ? nullptr : &found->second;
}

}  // namespace web
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
