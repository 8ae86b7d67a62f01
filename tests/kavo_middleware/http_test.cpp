// HTTP session client against the scripted Python peer (plain and TLS).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "http_support.h"
#include "httpc_internal.h"

namespace {

using Results = std::vector<int>;

// A string literal with its embedded NULs.
template <size_t N>
std::string Bytes(const char (&lit)[N])
{
    // N counts the NUL that the compiler appends, so N - 1 drops that one and keeps those inside
    // the literal.
    return std::string(lit, N - 1);
}

// The bool parameter picks the transport, so each test body runs once over plain TCP and once over
// TLS with the same expectations.
class HttpClient : public ::testing::TestWithParam<bool> {
 protected:
    bool tls() const { return GetParam(); }
    // Takes the Session by reference, so the handle belongs to the caller's scope and is closed
    // there. ASSERT_EQ needs a void function, and a failure leaves only this helper.
    void Open(HttpPeer& peer, Session& session)
    {
        ASSERT_EQ(0, http_open_session(&session.s, PeerUrl(peer, tls()).c_str(), 0, 0));
        ASSERT_EQ(SESSION_OPEN, session.state());
    }
    // A fixture member outlives the locals of the test body, so a Session is closed before the
    // root is taken back.
    TrustTestRoot trust_;
};

TEST_P(HttpClient, ContentLengthBody)
{
    HttpPeer peer;
    ASSERT_TRUE(peer.Start(Responses({"HTTP/1.1 200 OK\r\nServer: peer\r\nContent-Length: 11\r\n"
                                      "Content-Type: text/plain\r\n\r\nhello world"}),
                           tls()));
    Session session;
    Open(peer, session);
    ASSERT_EQ(0, SendGet(session.s));
    http_resp_t* resp = nullptr;
    ASSERT_EQ(0, http_get_response_hdr(session.s, &resp));
    EXPECT_EQ(200, resp->status_code);
    EXPECT_EQ(11u, resp->content_length);
    EXPECT_STREQ("peer", resp->server);
    EXPECT_STREQ("text/plain", resp->content_type);
    char* value = nullptr;
    ASSERT_EQ(0, http_get_response_hdr_value(session.s, "Server", &value));
    EXPECT_STREQ("peer", value);
    // The name lookup is case sensitive: "server" does not find the header "Server".
    EXPECT_EQ(OPRT_INVALID_PARM, http_get_response_hdr_value(session.s, "server", &value));
    http_header_pair_t pairs[8];
    // Goes in as the capacity of pairs and comes back as the number of headers, here Server,
    // Content-Length and Content-Type.
    int count = 8;
    ASSERT_EQ(0, http_get_response_hdr_all(session.s, pairs, &count));
    EXPECT_EQ(3, count);
    std::string body;
    // Eleven bytes in reads of 4 give 4, 4 and 3; the 0 after them marks the end of the body.
    EXPECT_EQ((Results{4, 4, 3, 0}), ReadResults(session.s, 4, &body));
    EXPECT_EQ("hello world", body);
    // A body read to its end leaves the session ready for the next request.
    EXPECT_EQ(SESSION_OPEN, session.state());
}

TEST_P(HttpClient, OneChunkReadInSmallPieces)
{
    HttpPeer peer;
    ASSERT_TRUE(peer.Start(Responses({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      "5\r\nabcde\r\n0\r\n\r\n"}),
                           tls()));
    Session session;
    Open(peer, session);
    ASSERT_EQ(0, SendGet(session.s));
    std::string body;
    // A read returns at most what is left of the chunk: 5 bytes in pieces of 3 give 3 and 2. The
    // zero-size chunk then shows up as 0, and no framing bytes reach the body.
    EXPECT_EQ((Results{3, 2, 0}), ReadResults(session.s, 3, &body));
    EXPECT_EQ("abcde", body);
    EXPECT_EQ(SESSION_OPEN, session.state());
}

TEST_P(HttpClient, ConnectionCloseEndsTheSession)
{
    HttpPeer peer;
    ASSERT_TRUE(peer.Start(Responses({"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"}),
                           tls()));
    Session session;
    Open(peer, session);
    ASSERT_EQ(0, SendGet(session.s));
    EXPECT_EQ((Results{2, 0}), ReadResults(session.s, 16));
    // The response announced Connection: close, so reading the body to its end finishes the
    // session instead of reopening it for use, and the next request is refused.
    EXPECT_EQ(SESSION_TRANS_DONE, session.state());
    EXPECT_EQ(OPRT_COM_ERROR, SendGet(session.s));
}

TEST_P(HttpClient, NoContentEndsInsideHeaderRead)
{
    HttpPeer peer;
    ASSERT_TRUE(peer.Start(Responses({"HTTP/1.1 204 No Content\r\n\r\n"}), tls()));
    Session session;
    Open(peer, session);
    ASSERT_EQ(0, SendGet(session.s));
    // A null pointer is accepted where the caller does not want the parsed header.
    ASSERT_EQ(0, http_get_response_hdr(session.s, nullptr));
    // A 204 has no body, so the exchange is already over once the header is read. A content read
    // after that is an error and not an empty body with result 0.
    EXPECT_EQ(SESSION_OPEN, session.state());
    uint8_t buf[8];
    EXPECT_EQ(OPRT_INVALID_PARM, http_read_content(session.s, buf, sizeof(buf)));
}

TEST_P(HttpClient, TwoRequestsOnOneKeepAliveConnection)
{
    HttpPeer peer;
    // A second connection would be closed at once by the peer.
    ASSERT_TRUE(peer.Start("{\"connections\": [[{\"send\": " +
                               Json("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none") +
                               "}, {\"send\": " +
                               Json("HTTP/1.1 200 OK\r\nKeep-Alive: timeout=5, max=9\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n") +
                               "}], [{\"close\": true}]]}",
                           tls()));
    Session session;
    Open(peer, session);
    // ReadResults must consume each body up to its 0 before the next request goes out on the same
    // connection. The first body is delimited by its length and the second by chunks, so leftovers
    // of either framing would spoil the following exchange or the final state.
    for (const char* want : {"one", "two"}) {
        ASSERT_EQ(0, SendGet(session.s));
        std::string body;
        ReadResults(session.s, 64, &body);
        EXPECT_EQ(want, body);
        EXPECT_EQ(SESSION_OPEN, session.state());
    }
    // Taken from "timeout=5" in the second response; the first one carries no Keep-Alive header.
    EXPECT_EQ(5, session.s->resp.keep_alive_timeout);
    EXPECT_EQ(2u, peer.Requests().size());
}

// Body bytes that a text search would trip on: NULs, a blank line, a header
// look-alike and high bytes.
std::string BinaryBody()
{
    // Bytes is needed because a std::string built from the bare literal would end at its first
    // NUL, which here is the very first byte. The P after \x01 is no hex digit, so it ends the
    // escape.
    std::string b = Bytes("\0\0\x01PK\0\r\n\r\nContent-Length: 1\r\n\0\xff\xfe");
    // Adds each byte value once, from 0 to 255.
    for (int i = 0; i < 256; ++i) b += static_cast<char>(i);
    return b;
}

TEST_P(HttpClient, BinaryBodyInTheHeaderSegmentIsReadWhole)
{
    const std::string body = BinaryBody();
    char size_line[16];
    // The literal gives 32 bytes and the loop 256, so the body has 288 and the chunk size line
    // reads 120 in hex.
    snprintf(size_line, sizeof(size_line), "%zx\r\n", body.size());
    // The same body is framed in three ways. Two equal Content-Length headers are accepted,
    // whereas two differing ones are refused in EachRefusedCleanly.
    const struct {
        const char* name;
        std::string response;
    } cases[] = {
        {"content length",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size_line) +
                        body + "\r\n0\r\n\r\n"},
        {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                  body},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpPeer peer;
        // One send: header and body travel in the same segment.
        ASSERT_TRUE(peer.Start(Responses({c.response}), tls()));
        Session session;
        Open(peer, session);
        ASSERT_EQ(0, SendGet(session.s));
        std::string got;
        // The split into reads is left open and only the last result and the joined bytes are
        // checked. The 288 bytes need few reads of 100, far below the limit of 64 in ReadResults.
        Results reads = ReadResults(session.s, 100, &got);
        ASSERT_FALSE(reads.empty());
        EXPECT_EQ(0, reads.back());
        EXPECT_EQ(body.size(), got.size());
        // Compared as a bool, so that a mismatch does not print the binary bytes into the test
        // output.
        EXPECT_TRUE(body == got);
        EXPECT_EQ(SESSION_OPEN, session.state());
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HttpClient, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tls" : "Plain"; });

// One malformed response and how far the client gets with it: the header result, then the read
// results, then the state.
struct BadCase {
    const char* name;
    std::string response;
    int hdr_ret;         // result of http_get_response_hdr
    // Left empty where the header is refused; the test then makes no content read.
    Results reads;       // then the results of 16-byte reads
    int state;           // final session state
};

std::string Long(char c, size_t n)
{
    return std::string(n, c);
}

TEST(HttpClientBadInput, EachRefusedCleanly)
{
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string prefix = "HTTP/1.1 200 OK\r\nX-Fill: ";
    // The prefix has 25 bytes, so 4070 fill letters bring the response to exactly 4095, with no
    // line end after X-Fill and no blank line.
    const std::string big = prefix + Long('a', 4095 - prefix.size());
    // Faults in the status line or header give -2 from the header read. Faults in the chunk
    // framing show only at the first content read, so there the header result is 0. The size
    // fffffffffff has 11 hex digits, 44 bits, too many for 32. The 40-digit size line has the
    // value 1 and is refused for its length alone. After "Broken" the Content-Length line is no
    // longer parsed as header, so there is no body to read and the session stays open. The short
    // body delivers its 3 bytes before the error.
    const BadCase cases[] = {
        {"HTTP/2.0", "HTTP/2.0 200 OK\r\nContent-Length: 1\r\n\r\nx", -2, {}, SESSION_ERROR},
        {"HTTX", "HTTX/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", -2, {}, SESSION_ERROR},
        {"no code", "HTTP/1.1 \r\n\r\n", -2, {}, SESSION_ERROR},
        {"code not a number", "HTTP/1.1 OK\r\n\r\n", -2, {}, SESSION_ERROR},
        {"no reason", "HTTP/1.1 200\r\n\r\n", -2, {}, SESSION_ERROR},
        {"no version", "HTTP 200 OK\r\n\r\n", -2, {}, SESSION_ERROR},
        {"negative length", ok + "Content-Length: -5\r\n\r\n", -2, {}, SESSION_ERROR},
        {"huge length", ok + "Content-Length: 99999999999999\r\n\r\n", -2, {}, SESSION_ERROR},
        {"length with junk", ok + "Content-Length: 12abc\r\n\r\n", -2, {}, SESSION_ERROR},
        {"two differing lengths", ok + "Content-Length: 5\r\nContent-Length: 3\r\n\r\nhello", -2, {},
         SESSION_ERROR},
        {"NUL in a header line", ok + Bytes("Server: a\0b\r\nContent-Length: 1\r\n\r\nx"),
         -2, {}, SESSION_ERROR},
        {"NUL in the status line", Bytes("HTTP/1.1 200 O\0K\r\nContent-Length: 1\r\n\r\nx"),
         -2, {}, SESSION_ERROR},
        {"header without blank line", big, -2, {}, SESSION_ERROR},
        {"chunk size overflow", ok + "Transfer-Encoding: chunked\r\n\r\nfffffffffff\r\n", 0, {-2},
         SESSION_ERROR},
        {"chunk size line of 40", ok + "Transfer-Encoding: chunked\r\n\r\n" + Long('0', 39) + "1\r\n",
         0, {-2}, SESSION_ERROR},
        {"chunk size not hex", ok + "Transfer-Encoding: chunked\r\n\r\n-5\r\n", 0, {-2},
         SESSION_ERROR},
        {"CR without LF", ok + "Transfer-Encoding: chunked\r\n\r\n5\rabcde", 0, {-2}, SESSION_ERROR},
        {"chunk data without CRLF", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nabcdeXY0\r\n\r\n",
         0, {-2}, SESSION_ERROR},
        {"line without colon ends the header", ok + "Broken\r\nContent-Length: 5\r\n\r\nhello", 0,
         {-2}, SESSION_OPEN},
        {"body shorter than length", ok + "Content-Length: 10\r\n\r\nabc", 0, {3, -12},
         SESSION_ERROR},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        HttpPeer peer;
        // The peer closes after its response, so a client that waits for more bytes sees the end
        // of the connection instead of waiting on.
        ASSERT_TRUE(peer.Start("{\"connections\": [[{\"send\": " + Json(c.response) +
                               "}, {\"close\": true}]]}"));
        Session session;
        ASSERT_EQ(0, http_open_session(&session.s, PeerUrl(peer, false).c_str(), 0, 0));
        // Sending succeeds in every case, since the response is looked at only by the header read
        // that follows.
        ASSERT_EQ(0, SendGet(session.s));
        EXPECT_EQ(c.hdr_ret, http_get_response_hdr(session.s, nullptr));
        if (!c.reads.empty()) {
            EXPECT_EQ(c.reads, ReadResults(session.s, 16));
        }
        EXPECT_EQ(c.state, session.state());
        if (c.state == SESSION_ERROR) {
            // The error state is final for the session: it takes no further request, even if the
            // fault lay only in the last response.
            EXPECT_EQ(OPRT_COM_ERROR, SendGet(session.s));
        }
    }
}

TEST(HttpClientBadInput, BrokenTlsStreamsEndInErrorState)
{
    // A plain TEST has no fixture, so the root is trusted here. It is declared before the sessions
    // and so outlives them.
    TrustTestRoot trust;
    const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    // The step text is spliced into the connection's list as it stands, which is why the second
    // case can hold two steps, garbage and then a close.
    const struct {
        const char* name;
        std::string step;
    } cases[] = {
        {"record truncated", "{\"tls_truncate\": " + Json(resp) + "}"},
        {"garbage after handshake", "{\"garbage\": " + Json("GARBAGE GARBAGE GARBAGE\r\n\r\n") + "}, {\"close\": true}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpPeer peer;
        ASSERT_TRUE(peer.Start("{\"connections\": [[" + c.step + "]]}", true));
        Session session;
        // Opening includes the handshake and succeeds in both cases; the stream breaks only
        // afterwards, when the response is due.
        ASSERT_EQ(0, http_open_session(&session.s, PeerUrl(peer, true).c_str(), 0, 0));
        ASSERT_EQ(0, SendGet(session.s));
        // Only the sign is fixed, as the two kinds of damage need not give the same code.
        EXPECT_LT(http_get_response_hdr(session.s, nullptr), 0);
        EXPECT_EQ(SESSION_ERROR, session.state());
    }
}

TEST(HttpUrl, ParsesSchemeHostPortAndPath)
{
    // Without a port the scheme decides, 443 for https and 80 otherwise, and a URL without a
    // scheme counts as http. The scheme is matched regardless of case. Ports 0 and 70000, an empty
    // port, one with trailing letters and an empty host are refused. A null resource means that
    // the URL has no path; a query string stays part of the resource.
    const struct {
        const char* url;
        int ret;
        const char* host;
        int port;
        bool https;
        const char* resource;
    } cases[] = {
        {"https://api.example/d.json", 0, "api.example", 443, true, "/d.json"},
        {"https://api.example:8443/d.json", 0, "api.example", 8443, true, "/d.json"},
        {"HTTPS://api.example", 0, "api.example", 443, true, nullptr},
        {"http://api.example", 0, "api.example", 80, false, nullptr},
        {"http://api.example:80/a?b=c", 0, "api.example", 80, false, "/a?b=c"},
        {"1cdn.example:81/f", 0, "1cdn.example", 81, false, "/f"},
        {"http://h:0/", -2, "", 0, false, nullptr},
        {"http://h:70000/", -2, "", 0, false, nullptr},
        {"http://h:/", -2, "", 0, false, nullptr},
        {"http://h:8x/", -2, "", 0, false, nullptr},
        {"http:///x", -2, "", 0, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        http_url_parts parts;
        ASSERT_EQ(c.ret, http_parse_URL(c.url, HTTPC_BUF_SIZE, &parts));
        // For a refused URL only the return value is compared, not what is left in parts.
        if (c.ret != 0) continue;
        EXPECT_STREQ(c.host, parts.host);
        EXPECT_EQ(c.port, parts.port);
        EXPECT_EQ(c.https, parts.https);
        if (c.resource == nullptr) {
            EXPECT_EQ(nullptr, parts.resource);
        } else {
            EXPECT_STREQ(c.resource, parts.resource);
        }
    }
    http_url_parts parts;
    // The URL has 10 characters and the limit is 5. Exceeding the limit gives -1, apart from the
    // -2 of a malformed URL.
    EXPECT_EQ(-1, http_parse_URL("http://a/b", 5, &parts));
}

// Header callback of a request: arg is the header value, handed through from hdr_cb_arg. It passes
// a null request to http_add_header, which the client accepts at this point.
int AddExtra(http_session_t s, void* arg)
{
    return http_add_header(s, nullptr, "X-Extra", static_cast<const char*>(arg));
}

TEST(HttpUrl, RequestCarriesPathFlagsAndBody)
{
    HttpPeer peer;
    ASSERT_TRUE(peer.Start(Responses({"HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n"})));
    Session session;
    // No path in the URL: the resource is "/".
    std::string url = "http://127.0.0.1:" + std::to_string(peer.port());
    ASSERT_EQ(0, http_open_session(&session.s, url.c_str(), 0, 0));
    HttpInfRequest req{};
    req.type = HTTP_GET;
    req.version = HTTP_VER_1_1;
    // The whole URL is given as the resource; the client cuts it down to its path, so the request
    // line must read "GET / HTTP/1.1".
    req.resource = url.c_str();
    ASSERT_EQ(0, http_prepare_req(session.s, &req, HTTPC_FLAG_KEEP_ALIVE));
    ASSERT_EQ(0, http_send_request(session.s, &req));
    // Reading the bodiless 204 completes the first exchange, without which the session could not
    // take the second request.
    ASSERT_EQ(0, http_get_response_hdr(session.s, nullptr));

    const char body[] = "{\"a\":1}";
    // The struct is reused, so the version set above still holds for the POST.
    req.type = HTTP_POST;
    req.resource = "/upload";
    req.content = reinterpret_cast<const uint8_t*>(body);
    // Leaves out the literal's NUL: 7 bytes, which is the Content-Length expected below.
    req.content_len = sizeof(body) - 1;
    // Start 100 and length 100 become "bytes=100-199", as the end of an HTTP range is inclusive.
    req.range_start = 100;
    req.range_len = 100;
    req.hdr_cb = AddExtra;
    req.hdr_cb_arg = const_cast<char*>("1");
    ASSERT_EQ(0, http_prepare_req(session.s, &req,
                                  HTTPC_FLAG_USER_AGENT | HTTPC_FLAG_KEEP_ALIVE | HTTPC_FLAG_JSON |
                                      HTTPC_FLAG_RANGE));
    ASSERT_EQ(0, http_send_request(session.s, &req));
    ASSERT_EQ(0, http_get_response_hdr(session.s, nullptr));

    // The peer reports requests with CR and LF written as backslash escapes, hence the doubled
    // backslashes in the expected texts. The first request is checked by its beginning only, the
    // second in full, so the order of its headers is fixed too, with the callback's header last.
    std::vector<std::string> seen = peer.Requests();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(0u, seen[0].find("GET / HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: keep-alive"));
    EXPECT_EQ("POST /upload HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nUser-Agent: KAVO_IOT_SDK\\r\\n"
              "Connection: keep-alive\\r\\nContent-Type: application/json\\r\\n"
              "Range: bytes=100-199\\r\\nContent-Length: 7\\r\\nX-Extra: 1",
              seen[1]);
}

TEST(HttpUrl, PrepareAndHeaderErrors)
{
    HttpPeer peer;
    ASSERT_TRUE(peer.Start(Responses({"HTTP/1.1 204 No Content\r\n\r\n"})));
    Session session;
    ASSERT_EQ(0, http_open_session(&session.s, PeerUrl(peer, false).c_str(), 0, 0));
    HttpInfRequest req{};
    req.type = HTTP_GET;
    req.version = HTTP_VER_1_1;
    // Keep-alive and close exclude each other. The refusal does not spoil the session: the prepare
    // call below still succeeds.
    EXPECT_EQ(OPRT_INVALID_PARM, http_prepare_req(session.s, &req, HTTPC_FLAG_KEEP_ALIVE | HTTPC_FLAG_CLOSE));
    EXPECT_EQ(OPRT_COM_ERROR, http_add_header(session.s, &req, "A", "b"));  // not preparing
    ASSERT_EQ(0, http_prepare_req(session.s, &req, 0));
    // A value with a line break would start a header line of its own, so it is refused.
    EXPECT_EQ(OPRT_COM_ERROR, http_add_header(session.s, &req, "A", "b\r\nInjected: 1"));
    // A header that is too big is turned down without ending the preparation, as the small one
    // after it is still accepted.
    EXPECT_EQ(OPRT_INVALID_PARM, http_add_header(session.s, &req, "Big", Long('v', 4090).c_str()));
    EXPECT_EQ(0, http_add_header(session.s, &req, "Small", "v"));
    req.type = HTTP_POST;
    req.content_len = 5;  // no body given
    // A length without a content pointer must fail before anything is read through the null
    // pointer.
    EXPECT_EQ(OPRT_COM_ERROR, http_send_request(session.s, &req));

    Session other;
    ASSERT_EQ(0, http_open_session(&other.s, PeerUrl(peer, false).c_str(), 0, 0));
    // No known request type. Unlike the conflicting flags above, this puts the session into the
    // error state, so it is tried on a session of its own.
    req.type = 9;
    EXPECT_EQ(OPRT_COM_ERROR, http_prepare_req(other.s, &req, 0));
    EXPECT_EQ(SESSION_ERROR, other.state());
}

TEST(HttpUrl, OpenErrors)
{
    http_session_t s = nullptr;
    EXPECT_EQ(OPRT_COM_ERROR, http_open_session(nullptr, "http://127.0.0.1/", 0, 0));
    EXPECT_EQ(OPRT_INVALID_PARM, http_open_session(&s, ("http://" + Long('a', 4100)).c_str(), 0, 0));
    // The top-level domain .invalid is reserved and does not resolve, so this fails at the name
    // lookup.
    EXPECT_EQ(OPRT_INVALID_PARM, http_open_session(&s, "http://nosuchhost.invalid/", 0, 0));
    // Nothing is expected to listen on a port that was just found free, so the connection is
    // refused.
    std::string refused = "http://127.0.0.1:" + std::to_string(FreePort()) + "/";
    EXPECT_EQ(HTTPC_ERR_CONNECT, http_open_session(&s, refused.c_str(), 0, 0));
    // None of the failed calls stored a session, so there is nothing to close.
    EXPECT_EQ(nullptr, s);
}

}  // namespace
