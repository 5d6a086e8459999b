// One HTTPS GET at a time, blocking the calling thread: the program's only
// network access (the update check's worker). Everything that arrives is
// treated as hostile: only https addresses, also after a redirect; the peer's
// certificate and host name are always checked; the body, the connect and the
// whole request have caps; nothing received is ever run. Any thread; each
// call owns its handle, so calls may run in parallel.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

struct HttpResult {
    int32_t status = 0; // HTTP status; 0 when no response arrived
    std::string body;   // the whole body, undecoded; empty on an error
    std::string error;  // empty on success, else one of the texts in HttpClient.cpp
};

struct HttpLimits {
    int32_t connectTimeoutMs = 5000;  // name resolution, TCP and TLS handshake
    int32_t totalTimeoutMs = 15000;   // the whole request, body included
    size_t maxBodyBytes = 256 * 1024; // a longer body is an error, not cut
    // A PEM file of extra trusted roots instead of the system's (tests use
    // their own CA); verification stays on either way.
    std::string caFile;
    // When set and it turns true, the request ends within about a second
    // with "Cancelled" (shutdown with a request under way).
    const std::atomic<bool>* cancel = nullptr;
};

// GET url. A response with an error status (404, 500) is not an error here:
// the caller judges the status. A body cut short is "Incomplete response".
HttpResult HttpGet(const std::string& url, const HttpLimits& limits = {});

// True for an address this client would request: "https://" and a host,
// no control bytes or spaces.
bool IsHttpsAddress(const std::string& url);
