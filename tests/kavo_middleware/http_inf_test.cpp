// Request functions (range checks, error codes) and the URL builder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http_inf.h"
#include "http_support.h"

namespace {

// What the callback saw of an exchange, handed through user_data. Nothing resets it, so a test
// that reuses one adds to calls and body, while status holds the latest value.
struct Seen {
    int calls = 0;
    int status = 0;
    std::string body;
};

// The request functions return the callback's own value, so 42 means that the exchange got as far
// as the callback. The library's errors in these tests are negative and can't be mistaken for it.
int Collect(HttpInfResponse* resp)
{
    auto* seen = static_cast<Seen*>(resp->user_data);
    seen->calls++;
    seen->status = resp->status_code;
    uint8_t buf[64];
    // Reads 64 bytes at a time until the end or an error, and the round limit keeps a reader that
    // never ends from hanging the test. It allows 64 * 64 = 4096 bytes, so a larger body would be
    // cut off here.
    for (int i = 0; i < 64; ++i) {
        int r = http_inf_read_content(resp, buf, sizeof(buf));
        if (r <= 0) break;
        // Appends by length, since a body may contain NUL bytes.
        seen->body.append(reinterpret_cast<char*>(buf), r);
    }
    return 42;
}

// One range request with the raw response the peer gives to it. The result is 42 if the callback
// is to run, or the error code if the response must be refused.
struct RangeCase {
    const char* name;
    uint32_t start;
    uint32_t len;
    std::string response;
    int ret;
};

TEST(HttpRequestFunctions, RangeRequestsNeedServerSupport)
{
    const std::string body10 = "0123456789";
    // From byte 0 a plain 200 is good enough, as long as the length is known and the server
    // doesn't rule ranges out. At an offset only a 206 whose Content-Range begins at the requested
    // byte counts: for start 100, "bytes 100-109/110" passes, while "bytes 0-9/110" or no
    // Content-Range gives -719.
    const RangeCase cases[] = {
        {"200 without Accept-Ranges from 0", 0, 10,
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + body10, 42},
        {"206 bytes from 0", 0, 10,
         "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nContent-Range: bytes 0-9/10\r\n"
         "Content-Length: 10\r\n\r\n" + body10, 42},
        {"Accept-Ranges none", 0, 10,
         "HTTP/1.1 200 OK\r\nAccept-Ranges: none\r\nContent-Length: 10\r\n\r\n" + body10, -719},
        {"no content length", 0, 10, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         -719},
        {"404", 0, 10, "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nx", -719},
        // Resuming at an offset: a server that ignored Range sends the file
        // from byte 0, which must not be taken as the bytes at the offset.
        {"resume answered 200", 100, 10,
         "HTTP/1.1 200 OK\r\nContent-Length: 110\r\n\r\n" + std::string(110, 'z'), -719},
        {"resume 206 other start", 100, 10,
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/110\r\nContent-Length: 10\r\n\r\n" +
             body10, -719},
        {"resume 206 without Content-Range", 100, 10,
         "HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\n\r\n" + body10, -719},
        {"resume 206 matching", 100, 10,
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-109/110\r\nContent-Length: 10\r\n\r\n" +
             body10, 42},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        HttpPeer peer;
        // Each case has its own peer with a single response, so the request count below belongs to
        // this case alone.
        ASSERT_TRUE(peer.Start(Responses({c.response})));
        Seen seen;
        int ret = http_inf_client_get_file(PeerUrl(peer, false, "/fw.bin").c_str(), Collect, &seen,
                                           c.start, c.len);
        EXPECT_EQ(c.ret, ret);
        // A refused response must not reach the callback at all, or a caller could store bytes
        // from the wrong place before it learns of the error.
        EXPECT_EQ(c.ret == 42 ? 1 : 0, seen.calls);
        if (c.ret == 42) {
            EXPECT_EQ(body10, seen.body);
        }
        std::vector<std::string> reqs = peer.Requests();
        ASSERT_EQ(1u, reqs.size());
        // The end of an HTTP range is inclusive, hence the - 1: start 100 and length 10 ask for
        // bytes=100-109.
        std::string range = "Range: bytes=" + std::to_string(c.start) + "-" +
                            std::to_string(c.start + c.len - 1);
        // Holds for refused cases as well, because the range is sent before the server's answer
        // can be judged.
        EXPECT_NE(std::string::npos, reqs[0].find(range));
    }
}

TEST(HttpRequestFunctions, BinaryFileDownloadsArriveWhole)
{
    // A firmware-like body with NULs and a blank line, sent in one segment
    // with its header.
    std::string file("\x7f" "ELF\0\0\0\0\r\n\r\n\0", 14);
    // The explicit length 14 above keeps the NULs that a plain C string would end at. These 300
    // bytes bring the file to 314, and as i * 7 wraps within a byte they include each of the 256
    // values.
    for (int i = 0; i < 300; ++i) file += static_cast<char>(i * 7);
    const std::string len = std::to_string(file.size());
    // Start and length 0 ask for the whole file. In the resumed case the 314 bytes are sent as
    // 100-413 of 414, so the offset appears only in the header and the body must arrive unchanged.
    const struct {
        const char* name;
        uint32_t start;
        uint32_t len;
        std::string response;
    } cases[] = {
        {"full file", 0, 0, "HTTP/1.1 200 OK\r\nContent-Length: " + len + "\r\n\r\n" + file},
        {"range from 0", 0, static_cast<uint32_t>(file.size()),
         "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nContent-Range: bytes 0-" +
             std::to_string(file.size() - 1) + "/" + len + "\r\nContent-Length: " + len + "\r\n\r\n" + file},
        {"resumed range", 100, static_cast<uint32_t>(file.size()),
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-" + std::to_string(99 + file.size()) +
             "/" + std::to_string(100 + file.size()) + "\r\nContent-Length: " + len + "\r\n\r\n" + file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpPeer peer;
        ASSERT_TRUE(peer.Start(Responses({c.response})));
        Seen seen;
        EXPECT_EQ(42, http_inf_client_get_file(PeerUrl(peer, false, "/fw.bin").c_str(), Collect, &seen,
                                               c.start, c.len));
        EXPECT_EQ(1, seen.calls);
        // Compared before the content so that a cut body shows up as a readable number.
        EXPECT_EQ(file.size(), seen.body.size());
        // Uses a plain truth check so that a mismatch doesn't print the binary data.
        EXPECT_TRUE(file == seen.body);
    }
}

TEST(HttpRequestFunctions, ExchangesAndTheirErrorCodes)
{
    HttpPeer peer;
    // The peer answers three connections in this order: a 500, a good reply, then a broken status
    // line. The calls below depend on that order, so a request added between them would get the
    // wrong answer.
    ASSERT_TRUE(peer.Start("{\"connections\": [[{\"send\": " +
                           Json("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n") + "}], [{\"send\": " +
                           Json("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone") + "}], [{\"send\": " +
                           Json("HTTX/1.1 200 OK\r\n\r\n") + "}]]}"));
    Seen seen;
    // The status is the callback's to judge.
    EXPECT_EQ(42, http_inf_client_get(PeerUrl(peer, false).c_str(), Collect, &seen));
    EXPECT_EQ(500, seen.status);
    const char body[] = "a=1&b=2";
    // A separate record, so that the body compared below comes from the POST alone.
    Seen posted;
    // The length leaves out the terminating NUL, giving the 7 bytes expected in Content-Length.
    EXPECT_EQ(42, http_inf_client_post(PeerUrl(peer, false, "/api").c_str(), Collect,
                                       reinterpret_cast<const uint8_t*>(body), sizeof(body) - 1,
                                       nullptr, nullptr, 7, &posted));
    EXPECT_EQ("done", posted.body);
    // The third reply starts with HTTX instead of HTTP, so it can't be parsed as a response and
    // gives -711.
    EXPECT_EQ(-711, http_inf_client_get(PeerUrl(peer, false).c_str(), Collect, &seen));
    std::vector<std::string> reqs = peer.Requests();
    // The request with the broken reply counts too, as it had been sent before the reply failed.
    ASSERT_EQ(3u, reqs.size());
    EXPECT_NE(std::string::npos, reqs[1].find("POST /api HTTP/1.1"));
    EXPECT_NE(std::string::npos, reqs[1].find("Content-Type: application/x-www-form-urlencoded; charset=UTF-8"));
    EXPECT_NE(std::string::npos, reqs[1].find("Content-Length: 7"));

    // Nothing is expected to listen on a port that was just found free, so the connection itself
    // fails, with a code different from that of a bad reply.
    std::string refused = "http://127.0.0.1:" + std::to_string(FreePort()) + "/";
    EXPECT_EQ(-706, http_inf_client_get(refused.c_str(), Collect, &seen));
    // A missing URL or a missing callback is a bad argument, -2. Reading content without a
    // response has its own code, -1.
    EXPECT_EQ(-2, http_inf_client_get(nullptr, Collect, &seen));
    EXPECT_EQ(-2, http_inf_client_put_custom("http://x/", nullptr, nullptr, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, http_inf_read_content(nullptr, nullptr, 0));
}

TEST(HttpRequestFunctions, HttpsExchangeWithTheTestRoot)
{
    // Has to be in place before the request, because the peer's certificate is checked against
    // this root, and stay alive until the exchange is over.
    TrustTestRoot trust;
    HttpPeer peer;
    ASSERT_TRUE(peer.Start(Responses({"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure"}), true));
    Seen seen;
    const char body[] = "{}";
    EXPECT_EQ(42, http_inf_client_put_custom(PeerUrl(peer, true, "/obj").c_str(), Collect,
                                             reinterpret_cast<const uint8_t*>(body), 2, nullptr,
                                             nullptr, &seen));
    EXPECT_EQ("secure", seen.body);
}

// Copies the parameters out of the builder, whose table holds pointers into its text buffer. The
// copies stay usable after the builder is deleted.
std::vector<std::string> Params(const HttpUrlBuilder* b)
{
    std::vector<std::string> out;
    for (int i = 0; i < b->param_tbl->count; ++i) out.push_back(b->param_tbl->params[i]);
    return out;
}

TEST(HttpUrlBuilder, CollectsSeparateParameters)
{
    // A size of 0 selects the default of 1024 bytes; the second argument limits the number of
    // parameters.
    HttpUrlBuilder* b = create_http_url_h(0, 10);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(1024, b->size);
    ASSERT_EQ(0, set_http_url_base(b, "https://api.example/d.json"));
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(0, add_http_url_param(b, ("k" + std::to_string(i)).c_str(), "v")) << i;
    }
    // The limit hit here is the count, not the room: the base takes 27 bytes and ten parameters of
    // 5 bytes each take 50, far below 1024.
    EXPECT_EQ(OPRT_HTTP_URL_PARAM_FULL, add_http_url_param(b, "k10", "v"));
    // The base and one "?"; the parameters follow as separate strings.
    EXPECT_EQ("https://api.example/d.json?", std::string(b->text, b->len));
    // The first parameter starts where the base's terminator would be. The base must therefore be
    // read with its length, because as a C string it would run on into "k0=v".
    EXPECT_EQ(b->text + b->len, b->param_tbl->params[0]);
    std::vector<std::string> p = Params(b);
    ASSERT_EQ(10u, p.size());
    EXPECT_EQ("k0=v", p[0]);
    EXPECT_EQ("k9=v", p[9]);
    EXPECT_EQ(OPRT_INVALID_PARM, add_http_url_param(b, nullptr, "v"));
    EXPECT_EQ(OPRT_INVALID_PARM, set_http_url_base(nullptr, "x"));
    delete_http_url_h(b);
}

TEST(HttpUrlBuilder, BaseWithQuestionMarkAndRoom)
{
    HttpUrlBuilder* b = create_http_url_h(32, 4);
    ASSERT_NE(nullptr, b);
    // The base already ends in a question mark, so none is added and it stays 11 characters long.
    ASSERT_EQ(0, set_http_url_base(b, "http://h/a?"));
    ASSERT_EQ(0, add_http_url_param(b, "x", "1"));
    EXPECT_EQ("http://h/a?", std::string(b->text, b->len));
    EXPECT_EQ(b->text + b->len, b->param_tbl->params[0]);
    EXPECT_EQ(std::vector<std::string>{"x=1"}, Params(b));
    // 11 + "x=1\0" = 15 used; 17 left.
    EXPECT_EQ(OPRT_HTTP_URL_PARAM_OVERFLOW, add_http_url_param(b, "long", "0123456789abc"));
    // "long=0123456789abc" needs 19 bytes with its terminator and was refused; this one needs 2 +
    // 13 + 1 = 16 and still fits into the 17 left.
    EXPECT_EQ(0, add_http_url_param(b, "y", "0123456789abc"));
    EXPECT_EQ(OPRT_HTTP_URL_PARAM_OVERFLOW, set_http_url_base(b, std::string(40, 'u').c_str()));
    // Neither the parameter that was too long nor the 40-character base, too big for 32 bytes, may
    // disturb what was stored before.
    EXPECT_EQ(std::vector<std::string>({"x=1", "y=0123456789abc"}), Params(b));
    delete_http_url_h(b);
}

}  // namespace
