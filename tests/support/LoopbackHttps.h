// A throw-away HTTPS server on 127.0.0.1 for the network tests: a CA and a
// server certificate for 127.0.0.1 made with openssl for each server, and
// tests/tools/https_test_server.py serving a folder of files the test fills.
// Nothing here reaches any address but the loopback one.
#pragma once

#include "support/TempDir.h"

#include <string>
#include <sys/types.h>

class LoopbackHttps {
public:
    LoopbackHttps();
    ~LoopbackHttps();
    LoopbackHttps(const LoopbackHttps&) = delete;
    LoopbackHttps& operator=(const LoopbackHttps&) = delete;

    // False (with the reason in why()) when openssl or python3 is missing
    // or the server did not come up: the test skips.
    bool ok() const { return port_ > 0; }
    const std::string& why() const { return why_; }
    int port() const { return port_; }
    // The test CA's certificate, for the client's trusted roots.
    std::string caFile() const { return dir_ / "ca.pem"; }
    // "https://127.0.0.1:<port><path>".
    std::string Url(const std::string& path) const;
    // Serves text at /files/<name>.
    void PutFile(const std::string& name, const std::string& text) const;

private:
    ScopedTempDir dir_{"qf-https"};
    pid_t pid_ = -1;
    int port_ = 0;
    std::string why_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
int ClosedLoopbackPort();
