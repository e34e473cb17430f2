// Text from the database (descriptors, tags, texts from devices, messages from drivers) as
// HTML shows it: every character that could start markup or end an attribute is escaped.
#ifndef WEB_HTML_H_
#define WEB_HTML_H_

#include <string>

namespace web {

// & < > " ' as character references; control characters but tab and line feed as U+FFFD, and
// bytes that are no UTF-8 likewise, so a device's stray bytes cannot change the page.
std::string Html(const std::string& text);

}  // namespace web

#endif  // WEB_HTML_H_
