// P2P utilities: hex conversion, address scopes and literals, random values
// from the CSPRNG, the logger's sinks, the message queue, the byte ring and
// the DTLS identity judged by openssl.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "circle_buffer.h"
#include "command_output.h"
#include "kavo_p2p_log.h"
#include "kavo_p2p_misc.h"
#include "kavo_p2p_msg_queue.h"
#include "temp_dir.h"

namespace {

// Two bytes with a separator need 2 * 3 - 1 characters plus the terminator, 6 in all; without one,
// 2 * 2 + 1 = 5. Each form is tried at its exact size and at one byte less.
TEST(Hex, BinToHexFitsOrRefuses)
{
    struct Case {
        size_t out_size;
        char sep;
        int rc;
        const char *text;
    };
    const unsigned char bytes[] = {0xab, 0xcd};
    const Case cases[] = {{6, ':', 0, "ab:cd"}, {5, ':', -1, nullptr}, {5, 0, 0, "abcd"}, {4, 0, -1, nullptr}};
    for (const Case &c : cases) {
        // The filler makes a forgotten terminator visible, because leftover z characters would
        // then follow the text.
        char out[8] = "zzzzzzz";
        EXPECT_EQ(kavo_p2p_misc_bin_to_hex(out, c.out_size, bytes, 2, c.sep), c.rc) << c.out_size;
        if (c.text) {
            EXPECT_STREQ(out, c.text);
        }
    }
    EXPECT_EQ(kavo_p2p_misc_hex_char(15), 'f');
    // Input out of range gives '0' here and 0 for the letter g below, so a caller cannot tell a
    // bad digit from a real zero and has to check beforehand.
    EXPECT_EQ(kavo_p2p_misc_hex_char(16), '0');
    EXPECT_EQ(kavo_p2p_misc_hex_value('B'), 11);
    EXPECT_EQ(kavo_p2p_misc_hex_value('g'), 0);
    EXPECT_EQ(kavo_p2p_misc_strncasecmp("SHA-256", "sha-256", 7), 0);
    EXPECT_LT(kavo_p2p_misc_strncasecmp("abc", "abd", 3), 0);
    // The limit of 10 exceeds both strings, so the comparison must end at their terminators.
    EXPECT_EQ(kavo_p2p_misc_strncasecmp("ab", "AB", 10), 0);
}

TEST(Address, ScopesByTable)
{
    struct Case {
        const char *addr;
        int scope;
    };
    const Case cases[] = {{"169.254.10.1", 2}, {"10.0.0.1", 4},  {"0.1.2.3", 3}, {"127.0.0.9", 1},
                          {"fe80::1", 2},      {"::1", 1},       {"::", 3},      {"2001:db8::1", 4}};
    for (const Case &c : cases) {
        sockaddr_storage ss{};
        // inet_pton returns 1 on success alone, so a literal that is not IPv4 falls through to the
        // IPv6 parse, and the family is set to whichever matched.
        if (inet_pton(AF_INET, c.addr, &reinterpret_cast<sockaddr_in *>(&ss)->sin_addr) == 1) {
            ss.ss_family = AF_INET;
        } else {
            ASSERT_EQ(inet_pton(AF_INET6, c.addr, &reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr), 1);
            ss.ss_family = AF_INET6;
        }
        EXPECT_EQ(kavo_p2p_misc_addr_scope(reinterpret_cast<sockaddr *>(&ss)), c.scope) << c.addr;
    }
    const std::string v4 = "192.168.1.20 trailing";
    // The first 12 characters are exactly the address and no terminator follows them, so the
    // function has to respect the length it is given.
    EXPECT_TRUE(kavo_p2p_misc_is_ipv4_str(v4.data(), 12));
    EXPECT_FALSE(kavo_p2p_misc_is_ipv4_str(v4.data(), v4.size()));
    EXPECT_TRUE(kavo_p2p_misc_is_ip_str("fe80::1", 7));
    EXPECT_FALSE(kavo_p2p_misc_is_ipv6_str("1.2.3.4", 7));
    // A first argument 100 000 ms ahead of now still counts as elapsed when the second is 0.
    EXPECT_TRUE(kavo_p2p_misc_time_elapsed(kavo_p2p_misc_now_ms() + 100000, 0));
}

// In a network namespace of its own (a forked child, so the test process
// keeps its network) the host gains addresses step by step; the support
// flags follow the global ones only. Exit code: bit 0 IPv4, bit 1 IPv6, per
// step in two bits.
int IpSupportSteps()
{
    // 255 and 254 cannot be mistaken for a result, because three steps of two bits reach 63 at
    // most.
    if (unshare(CLONE_NEWNET) != 0) return 255;
    // The steps build on each other in one namespace, so their order matters. Both ends of the
    // veth pair are brought up to give the link a carrier, and nodad makes the IPv6 addresses
    // usable at once without the duplicate check.
    const char *steps[] = {
        "ip link add bcll0 type veth peer name bcll1 && ip link set lo up && ip link set bcll1 up && "
        "ip link set bcll0 up && "
        "ip addr add 169.254.10.1/16 dev bcll0 && ip -6 addr add fe80::1/64 dev bcll0 nodad",
        "ip addr add 10.0.0.1/8 dev bcll0",
        "ip -6 addr add 2001:db8::1/64 dev bcll0 nodad",
    };
    int code = 0;
    for (int i = 0; i < 3; ++i) {
        if (std::system((std::string(steps[i]) + " 2>/dev/null").c_str()) != 0) return 254;
        int v4 = -1, v6 = -1;
        kavo_p2p_misc_check_ip_support(&v4, &v6);
        // Step i fills bits 2i and 2i + 1. The expected flags 0, 1 and 3 give 0 + (1 << 2) + (3 <<
        // 4) = 52.
        code |= (v4 | (v6 << 1)) << (2 * i);
    }
    return code;
}

TEST(Address, OnlyGlobalAddressesCountAsSupport)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child without running the test program's exit handlers or flushing its copied
    // output buffers a second time.
    if (pid == 0) _exit(IpSupportSteps());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    // Both codes mean that the environment could not be set up, which says nothing about the
    // function under test, so the test is skipped and not failed.
    if (code == 255 || code == 254) GTEST_SKIP() << "cannot make a namespace with a veth pair here";
    EXPECT_EQ(code & 3, 0) << "loopback and link-local addresses only: neither family";
    EXPECT_EQ((code >> 2) & 3, 1) << "a global IPv4 address: IPv4 only";
    EXPECT_EQ((code >> 4) & 3, 3) << "and a global IPv6 address: both";
}

TEST(Random, FullByteRangeAndUniformAlphabet)
{
    std::vector<unsigned char> bytes(64 * 1024);
    kavo_p2p_misc_random_bytes(bytes.data(), bytes.size());
    std::vector<int> count(256);
    for (unsigned char b : bytes) count[b]++;
    // A generator that reduced its values modulo 255 would never produce this byte.
    EXPECT_GT(count[255], 0) << "byte 255 occurs";
    // 65 536 bytes over 256 values average 256 each with a deviation of about 16, so falling to
    // 100 by chance is practically impossible.
    for (int c : count) EXPECT_GT(c, 100);

    char s[4001];
    kavo_p2p_misc_random_string(s, sizeof s);
    // The size passed includes the terminator: 4001 gives 4000 characters, and the 20 further down
    // gives 19 digits.
    EXPECT_EQ(std::string(s).size(), 4000u);
    std::set<char> seen(s, s + 4000);
    // 26 + 26 + 10 = 62 characters. Each is expected about 64 times in 4000 draws, so one missing
    // by chance is next to impossible.
    EXPECT_EQ(seen.size(), 62u);
    for (char ch : seen) EXPECT_TRUE(isalnum(static_cast<unsigned char>(ch)));
    char one[1] = {'x'};
    // Size 1 leaves room for the terminator alone, so the x must be replaced by it.
    kavo_p2p_misc_random_string(one, 1);
    EXPECT_EQ(one[0], '\0');
    char d[20];
    kavo_p2p_misc_random_digits(d, sizeof d);
    EXPECT_EQ(std::string(d).find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(std::string(d).size(), 19u);
}

TEST(Random, ProcessesStartedTogetherDiffer)
{
    // Both children wait for the same millisecond before drawing, so a
    // clock-seeded generator would give both the same string.
    const uint64_t start_at = kavo_p2p_misc_now_ms() + 200;
    int fds[2][2];
    pid_t pids[2];
    // Both pipes have to exist before the first fork so that each child inherits the end it writes
    // to.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(pipe(fds[i]), 0);
    }
    for (int i = 0; i < 2; ++i) {
        pids[i] = fork();
        ASSERT_GE(pids[i], 0);
        if (pids[i] == 0) {
            // Spinning without a sleep lets both children leave the loop as close to start_at as
            // the scheduler allows.
            while (kavo_p2p_misc_now_ms() < start_at) {
            }
            char s[33];
            kavo_p2p_misc_random_string(s, sizeof s);
            ssize_t n = write(fds[i][1], s, 32);
            _exit(n == 32 ? 0 : 1);
        }
    }
    std::string got[2];
    for (int i = 0; i < 2; ++i) {
        // The parent gives up its own write end first. If a child dies without writing, the read
        // then meets end of file once the children are gone, instead of blocking forever, and the
        // size check fails.
        close(fds[i][1]);
        char buf[64];
        ssize_t n = read(fds[i][0], buf, sizeof buf);
        got[i].assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
        close(fds[i][0]);
        int st = 0;
        waitpid(pids[i], &st, 0);
    }
    EXPECT_EQ(got[0].size(), 32u);
    EXPECT_NE(got[0], got[1]);
}

TEST(Logger, FileSinkFormatAndLevelFilter)
{
    FILE *fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    // The logger's settings are global to the process, so quiet, file and level are all set back
    // below for the tests that follow.
    kavo_p2p_log_set_quiet(1);
    kavo_p2p_log_set_fp(fp);
    kavo_p2p_log_set_level(KAVO_P2P_LOG_INFO);
    kavo_p2p_log(KAVO_P2P_LOG_DEBUG, "src/kavo_test", 7, "dropped %d\n", 1);
    kavo_p2p_log(KAVO_P2P_LOG_WARN, "src/kavo_test", 42, "kept %s\n", "line");
    // Detached before fclose, so that the logger is not left holding a closed stream.
    kavo_p2p_log_set_fp(nullptr);
    kavo_p2p_log_set_quiet(0);
    kavo_p2p_log_set_level(0);
    // C requires a reposition between writing and reading the same stream; it also brings the read
    // back to the first line.
    std::rewind(fp);
    char buf[256] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, fp);
    std::fclose(fp);
    const std::string text(buf, n);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    unsigned long long stamp = 0;
    char name[8] = {};
    // A line starts with a numeric time stamp and then the level name. The width of 5 keeps the
    // name within its 8 bytes.
    ASSERT_EQ(std::sscanf(text.c_str(), "%llu %5s", &stamp, name), 2) << text;
    EXPECT_STREQ(name, "WARN");
    // The level is padded to five characters, hence two spaces after WARN. Source name and line
    // number are printed as passed in.
    EXPECT_NE(text.find("WARN  src/kavo_test:42: kept line\n"), std::string::npos) << text;
}

// The length of each message doubles as its type, so a pop shows which message it came from.
TEST(MsgQueue, SizeLimitsAndPartialPops)
{
    kavo_p2p_msg_queue *q = kavo_p2p_msg_queue_create();
    std::vector<char> big(KAVO_P2P_MSG_MAX + 1, 'b');
    struct Push {
        int len, rc, total;
    };
    // KAVO_P2P_MSG_MAX limits a single message and not the queue: one byte more is refused with 0
    // and leaves the size alone, yet 100 bytes are still accepted on top of a full-sized message.
    const Push pushes[] = {{KAVO_P2P_MSG_MAX, KAVO_P2P_MSG_MAX, KAVO_P2P_MSG_MAX},
                           {KAVO_P2P_MSG_MAX + 1, 0, KAVO_P2P_MSG_MAX},
                           {100, 100, KAVO_P2P_MSG_MAX + 100}};
    for (const Push &p : pushes) {
        EXPECT_EQ(kavo_p2p_msg_queue_push(q, p.len, big.data(), p.len), p.rc) << p.len;
        EXPECT_EQ(kavo_p2p_msg_queue_size(q), p.total) << p.len;
    }
    std::vector<char> out(KAVO_P2P_MSG_MAX);
    int type = 0;
    int len = static_cast<int>(out.size());
    // len goes in as the buffer's capacity and comes back as the bytes copied, which is why it is
    // set again before each pop.
    EXPECT_EQ(kavo_p2p_msg_queue_try_pop(q, &type, out.data(), &len), KAVO_P2P_MSG_MAX);
    EXPECT_EQ(type, KAVO_P2P_MSG_MAX);
    // 100-byte message into a 30-byte buffer: 30 now, 70 stay at the head.
    len = 30;
    EXPECT_EQ(kavo_p2p_msg_queue_pop(q, &type, out.data(), &len), 30);
    EXPECT_EQ(kavo_p2p_msg_queue_size(q), 70);
    len = 1000;
    // The remaining 70 bytes come out as a message of their own that still carries type 100.
    EXPECT_EQ(kavo_p2p_msg_queue_pop_timeout(q, &type, out.data(), &len, 10), 70);
    EXPECT_EQ(len, 70);
    EXPECT_EQ(type, 100);
    len = 1000;
    // On an empty queue the wait runs out after 10 ms, with 0 returned and len set to 0; -1 is
    // kept for a closed queue.
    EXPECT_EQ(kavo_p2p_msg_queue_pop_timeout(q, &type, out.data(), &len, 10), 0);
    EXPECT_EQ(len, 0);
    kavo_p2p_msg_queue_destroy(q);
}

TEST(MsgQueue, CloseWakesAWaitingReaderAndMoveHandsOver)
{
    kavo_p2p_msg_queue *q = kavo_p2p_msg_queue_create();
    int rc = 0;
    std::thread reader([&] {
        char buf[8];
        int len = sizeof buf;
        // The close may come before or after this call starts waiting; either way it has to return
        // -1. A null type pointer is accepted.
        rc = kavo_p2p_msg_queue_pop(q, nullptr, buf, &len);
    });
    kavo_p2p_msg_queue_close(q);
    // Joining makes rc readable without a lock, and it must come before the destroy because the
    // reader is still using the queue.
    reader.join();
    EXPECT_EQ(rc, -1);
    // A closed queue answers a push with -1, unlike the 0 given for an oversized message.
    EXPECT_EQ(kavo_p2p_msg_queue_push(q, 1, "x", 1), -1);
    kavo_p2p_msg_queue_destroy(q);

    kavo_p2p_msg_queue *a = kavo_p2p_msg_queue_create();
    kavo_p2p_msg_queue *b = kavo_p2p_msg_queue_create();
    kavo_p2p_msg_queue_push(a, 5, "hello", 5);
    // The five bytes change queues; a is left empty but open, and the log push that follows uses
    // it again.
    EXPECT_EQ(kavo_p2p_msg_queue_move(a, b), 0);
    EXPECT_EQ(kavo_p2p_msg_queue_size(a), 0);
    EXPECT_EQ(kavo_p2p_msg_queue_size(b), 5);
    // The format and its argument end up in the context field as "id 3", inside a JSON object that
    // also names the type. Only a positive result is checked, as the length depends on the JSON
    // around it.
    EXPECT_EQ(kavo_p2p_msg_queue_push_log(a, 9, "conn", "id %d", 3) > 0, true);
    char buf[1100];
    int len = sizeof buf;
    const int n = kavo_p2p_msg_queue_try_pop(a, nullptr, buf, &len);
    ASSERT_GT(n, 0);
    const std::string json(buf, static_cast<size_t>(n));
    EXPECT_NE(json.find("\"type\":\"conn\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"context\":\"id 3\""), std::string::npos) << json;
    kavo_p2p_msg_queue_destroy(a);
    len = sizeof buf;
    kavo_p2p_msg_queue_try_pop(b, nullptr, buf, &len);
    kavo_p2p_msg_queue_destroy(b);
}

TEST(CircleBuffer, WrapsInTwoPieces)
{
    circle_buffer *b = circle_buffer_create(16);
    char tmp[16];
    // Filling and then draining 12 of the 16 bytes moves both positions to 12, so the next push
    // has to wrap.
    ASSERT_EQ(circle_buffer_push_back(b, "0123456789ab", 12, nullptr, nullptr, nullptr, nullptr), 12);
    ASSERT_EQ(circle_buffer_pop_front(b, tmp, 12), 12);
    char *p1 = nullptr, *p2 = nullptr;
    size_t l1 = 0, l2 = 0;
    // Of the ten bytes, 16 - 12 = 4 fit before the end and 6 continue at the start. The pointers
    // returned show where each piece landed.
    EXPECT_EQ(circle_buffer_push_back(b, "ABCDEFGHIJ", 10, &p1, &l1, &p2, &l2), 10);
    EXPECT_EQ(l1, 4u);
    EXPECT_EQ(l2, 6u);
    EXPECT_EQ(std::string(p1, l1), "ABCD");
    EXPECT_EQ(std::string(p2, l2), "EFGHIJ");
    char *first = nullptr, *base = nullptr;
    size_t fl = 0, sl = 0;
    circle_buffer_peek(b, &first, &fl, &base, &sl);
    EXPECT_EQ(fl, 4u);
    EXPECT_EQ(sl, 6u);
    EXPECT_EQ(circle_buffer_space(b), 6u);
    // Six bytes are free, so this push is cut short and not refused; the caller has to look at the
    // count returned.
    EXPECT_EQ(circle_buffer_push_back(b, "0123456789", 10, nullptr, nullptr, nullptr, nullptr), 6);
    EXPECT_EQ(circle_buffer_pop_front(b, tmp, 16), 16);
    EXPECT_EQ(std::string(tmp, 16), "ABCDEFGHIJ012345");
    // The totals keep growing and do not wrap with the buffer: 12 + 10 + 6 = 28 went in and the
    // same number came out.
    EXPECT_EQ(circle_buffer_total_in(b), 28u);
    EXPECT_EQ(circle_buffer_total_out(b), 28u);
    circle_buffer_close(b);
    EXPECT_EQ(circle_buffer_is_closed(b), -1);
    EXPECT_EQ(circle_buffer_pop_front(b, tmp, 1), -1);
    circle_buffer_destroy(b);
}

std::string write_file(const std::string &path, const char *text)
{
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before openssl opens it.
    std::ofstream(path) << text;
    return path;
}

TEST(Identity, KeyAndCertificateAsOpensslSeesThem)
{
    char key[2048];
    size_t key_len = sizeof key;
    ASSERT_EQ(kavo_p2p_misc_gen_ec_key(key, &key_len), 0);
    // On return key_len counts the terminator too, and that same length is what gen_cert is given
    // below.
    EXPECT_EQ(key_len, std::string(key).size() + 1);
    char cert[4096];
    size_t cert_len = sizeof cert;
    kavo_p2p_log_set_quiet(1);
    ASSERT_EQ(kavo_p2p_misc_gen_cert(key, key_len, cert, &cert_len), 0);
    kavo_p2p_log_set_quiet(0);
    const TempDir scratch;
    ASSERT_FALSE(scratch.path.empty());
    const std::string key_path = write_file(scratch / "p2p_key.pem", key);
    const std::string crt_path = write_file(scratch / "p2p_crt.pem", cert);

    int st = -1;
    // Error output is merged in so that a failing command explains itself in the test message.
    const std::string ktext = command_output("openssl ec -in " + key_path + " -noout -text 2>&1", &st);
    ASSERT_EQ(st, 0) << ktext;
    EXPECT_NE(ktext.find("prime256v1"), std::string::npos) << ktext;
    const std::string text = command_output("openssl x509 -in " + crt_path + " -noout -text 2>&1", &st);
    ASSERT_EQ(st, 0) << text;
    EXPECT_NE(text.find("Version: 3"), std::string::npos) << text;
    EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos);
    EXPECT_NE(text.find("prime256v1"), std::string::npos);
    EXPECT_NE(text.find("Subject: CN = Cert, O = WebRTC, C = US"), std::string::npos) << text;
    EXPECT_NE(text.find("Issuer: CN = Cert, O = WebRTC, C = US"), std::string::npos);
    EXPECT_NE(text.find("Not After : Dec 31 23:59:59 2035 GMT"), std::string::npos);
    // Self-signed with the generated key.
    // "<path>: OK" (the random folder name may itself hold an "OK").
    EXPECT_EQ(command_output("openssl verify -CAfile " + crt_path + " " + crt_path + " 2>&1", &st)
                  .substr(0, crt_path.size() + 4),
              crt_path + ": OK");

    std::string fp = command_output("openssl x509 -in " + crt_path + " -noout -fingerprint -sha256", &st);
    ASSERT_EQ(st, 0);
    // openssl prints a label, an equals sign and upper-case pairs with colons. Dropping the label
    // and newline and lowering the case gives the form that follows the algorithm name in ours.
    fp = fp.substr(fp.find('=') + 1);
    fp.erase(fp.find_last_not_of("\n") + 1);
    for (char &c : fp) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    char ours[1024];
    ASSERT_EQ(kavo_p2p_misc_cert_fingerprint("sha-256", cert, cert_len, ours, sizeof ours), 0);
    EXPECT_EQ(std::string(ours), "sha-256 " + fp);
}

TEST(Identity, FingerprintRefusals)
{
    char key[2048];
    size_t key_len = sizeof key;
    ASSERT_EQ(kavo_p2p_misc_gen_ec_key(key, &key_len), 0);
    char cert[4096];
    size_t cert_len = sizeof cert;
    kavo_p2p_log_set_quiet(1);
    ASSERT_EQ(kavo_p2p_misc_gen_cert(key, key_len, cert, &cert_len), 0);
    char out[1024];
    // The algorithm name must be given in lower case; the upper-case spelling is refused.
    EXPECT_EQ(kavo_p2p_misc_cert_fingerprint("SHA-256", cert, cert_len, out, sizeof out), -1);
    // The length 5 includes the terminator of "junk", so it is the content that is refused and not
    // a missing terminator.
    EXPECT_EQ(kavo_p2p_misc_cert_fingerprint("sha-256", "junk", 5, out, sizeof out), -1);
    // sha-1: "sha-1 " + 20 * 3 - 1 characters + NUL = 66 bytes.
    EXPECT_EQ(kavo_p2p_misc_cert_fingerprint("sha-1", cert, cert_len, out, 65), -1);
    EXPECT_EQ(kavo_p2p_misc_cert_fingerprint("sha-1", cert, cert_len, out, 66), 0);
    EXPECT_EQ(std::string(out).size(), 65u);
    // Ten bytes cannot hold a PEM key. This check runs last because it passes the same key buffer,
    // which nothing needs afterwards.
    size_t small = 10;
    EXPECT_EQ(kavo_p2p_misc_gen_ec_key(key, &small), -1);
    kavo_p2p_log_set_quiet(0);
}

} // namespace
