// Helpers of the HTTP client tests: peer scripts and session handling.
#pragma once

#include <string>
#include <vector>

#include "httpc.h"
#include "peers.h"

// JSON string literal of raw bytes (latin-1).
std::string Json(const std::string& raw);
// {"connections": [[{"send": r1}, {"send": r2} ...]]}: one connection that
// answers its requests with the given responses in order.
std::string Responses(const std::vector<std::string>& responses);

// A session closed at scope end.
struct Session {
    http_session_t s = nullptr;
    ~Session() { http_close_session(&s); }
    int state() const;
};

// Trusts the test root (and only it) for the test's lifetime.
struct TrustTestRoot {
    TrustTestRoot();
    ~TrustTestRoot();
};

std::string PeerUrl(const HttpPeer& peer, bool tls, const std::string& path = "/x");
// prepare + send of a GET with the given flags; 0 or the first error.
int SendGet(http_session_t s, uint32_t flags = HTTPC_FLAG_KEEP_ALIVE);
// Results of successive reads of chunk bytes until 0 or an error (bounded).
std::vector<int> ReadResults(http_session_t s, uint32_t chunk, std::string* body = nullptr);
