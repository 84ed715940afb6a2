#pragma once
// A PostgreSQL server of the test's own: initdb and pg_ctl from Debian's
// package, run as an unprivileged user in a folder the test makes, listening
// only on a Unix socket there; stopped and removed with the object.

#include <string>

#include "tests/support/TempDir.h"

class PostgresServer {
public:
    // Root (to run the server as another user) and the server's programs.
    static bool Available();

    // Throws std::runtime_error, with the server's log, when it does not start.
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // postgresql:///postgres?host=DIR&user=kestrel, trusted on the socket.
    std::string Url() const;
    const std::string& SocketDir() const { return dir_.Path(); }

private:
    TempDir dir_{"kestrel-pg", TempDir::Reach::OtherUsers};
    std::string bin_;
    bool started_ = false;
};
