// Starts or stops the PostgreSQL server that every test of a ctest run shares
// (`postgres_run_server start|stop`); ctest runs it before the first test and after the
// last. Without PostgreSQL installed, starting does nothing and the tests skip.
#include <exception>
#include <iostream>
#include <string>

#include "tests/support/postgres_server.h"

int main(int argc, char** argv) {
  const std::string command = argc == 2 ? argv[1] : "";
  try {
    if (command == "start") {
      if (!test_support::PostgresServer::StartRunServer()) {
        std::cout << "no PostgreSQL server installed: the tests that need one skip\n";
      }
      return 0;
    }
    if (command == "stop") {
      test_support::PostgresServer::StopRunServer();
      return 0;
    }
    std::cerr << "usage: postgres_run_server start|stop\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "postgres_run_server " << command << ": " << e.what() << "\n";
    return 1;
  }
}
