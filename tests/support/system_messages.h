// System messages read back from the database that VOMREL_DB names.
#ifndef TESTS_SUPPORT_SYSTEM_MESSAGES_H_
#define TESTS_SUPPORT_SYSTEM_MESSAGES_H_

#include <string>
#include <vector>

namespace test_support {

// Every system message posted so far whose text contains `part`, oldest first.
std::vector<std::string> SystemMessagesContaining(const std::string& part);

// The system messages posted since the previous call in this process.
std::vector<std::string> NewSystemMessages();

}  // namespace test_support

#endif  // TESTS_SUPPORT_SYSTEM_MESSAGES_H_
