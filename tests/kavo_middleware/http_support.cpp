/*
 * Builds the JSON scripts that tell the test peer what to send, and drives a client session
 * through a request and its body reads. Json escapes raw bytes so that Responses can splice them
 * into script text. SendGet and ReadResults hand back the client's own return codes, which lets a
 * test compare a whole sequence of results at once.
 */
#include "http_support.h"

#include <cstdio>

#include "httpc_internal.h"
#include "kavo_tls.h"

std::string Json(const std::string& raw)
{
    std::string out = "\"";
    for (unsigned char c : raw) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string Responses(const std::vector<std::string>& responses)
{
    std::string steps;
    for (const std::string& r : responses) {
        if (!steps.empty()) steps += ", ";
        steps += "{\"send\": " + Json(r) + "}";
    }
    return "{\"connections\": [[" + steps + "]]}";
}

int Session::state() const
{
    return s != nullptr ? s->state : -1;
}

TrustTestRoot::TrustTestRoot()
{
    std::string pem = ReadFile(TestPki().ca_pem);
    kavo_tls_set_root_ca(reinterpret_cast<const uint8_t*>(pem.data()), pem.size());
}

TrustTestRoot::~TrustTestRoot()
{
    kavo_tls_set_root_ca(nullptr, 0);
}

std::string PeerUrl(const HttpPeer& peer, bool tls, const std::string& path)
{
    return std::string(tls ? "https://localhost:" : "http://127.0.0.1:") +
           std::to_string(peer.port()) + path;
}

int SendGet(http_session_t s, uint32_t flags)
{
    HttpInfRequest req{};
    req.type = HTTP_GET;
    req.version = HTTP_VER_1_1;
    req.resource = "/x";
    int ret = http_prepare_req(s, &req, flags);
    if (ret != 0) return ret;
    return http_send_request(s, &req);
}

std::vector<int> ReadResults(http_session_t s, uint32_t chunk, std::string* body)
{
    std::vector<int> out;
    std::vector<uint8_t> buf(chunk);
    // A client that reports no end is stopped after 64 reads; the list then lacks a final 0 or
    // error.
    for (int i = 0; i < 64; ++i) {
        int r = http_read_content(s, buf.data(), chunk);
        out.push_back(r);
        if (r > 0 && body != nullptr) body->append(reinterpret_cast<char*>(buf.data()), r);
        if (r <= 0) break;
    }
    return out;
}
