// DNS cache: exact, case-insensitive names, the 8-host limit and
// clearing, judged through the system resolver. The namespace cases run in
// a child with its own network and mount namespaces, lo up and a private
// hosts file bind-mounted over /etc/hosts, which the test rewrites to see
// which answers come from the cache.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "uni_network.h"

namespace {

std::string Captured(const std::function<void()>& body)
{
    testing::internal::CaptureStdout();
    body();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

bool Stored(const std::string& out) { return out.find("store dns info to position") != std::string::npos; }

TEST(DnsCache, NamesMatchWholeAndIgnoreCase)
{
    unw_dns_cache_clear_all();
    uint32_t addr = 0;
    EXPECT_TRUE(Stored(Captured([&] { EXPECT_EQ(0, unw_resolve_host("localhost", &addr)); })));
    EXPECT_EQ(0x7F000001u, addr);
    addr = 0;
    EXPECT_FALSE(Stored(Captured([&] { EXPECT_EQ(0, unw_resolve_host("LocalHost", &addr)); })));
    EXPECT_EQ(0x7F000001u, addr);
    // Neither a shorter nor a longer name clears the entry.
    for (const char* other : {"localhos", "localhost.", "localhostx", ""}) {
        std::string out = Captured([&] { EXPECT_EQ(0, unw_dns_cache_clear_host(other)); });
        EXPECT_EQ(std::string::npos, out.find("clean dns info")) << other;
    }
    EXPECT_FALSE(Stored(Captured([&] { unw_resolve_host("localhost", &addr); })));
    std::string out = Captured([&] { EXPECT_EQ(0, unw_dns_cache_clear_host("LOCALHOST")); });
    EXPECT_NE(std::string::npos, out.find("clean dns info for LOCALHOST"));
    EXPECT_TRUE(Stored(Captured([&] { unw_resolve_host("localhost", &addr); })));
    EXPECT_EQ(-1, unw_dns_cache_clear_host(nullptr));
    EXPECT_EQ(UNW_RESOLVE_FAILED, unw_resolve_host(nullptr, &addr));
    EXPECT_EQ(UNW_RESOLVE_FAILED, unw_resolve_host("localhost", nullptr));
    EXPECT_EQ(UNW_RESOLVE_FAILED, unw_resolve_host("", &addr));
    unw_dns_cache_clear_all();
}

// ---- private network and hosts file ------------------------------------

class Child {
public:
    explicit Child(std::string hosts_path) : hosts_(std::move(hosts_path)) {}
    void Hosts(const std::string& text)
    {
        // Rewritten in place: the bind mount follows the inode.
        std::ofstream f(hosts_, std::ios::trunc);
        f << text;
    }
    uint32_t Resolve(const char* host)
    {
        uint32_t a = 0;
        int rc = unw_resolve_host(host, &a);
        if (rc != 0) {
            Fail(std::string("resolve ") + host + " failed " + std::to_string(rc));
            return 0;
        }
        return a;
    }
    void Expect(bool ok, const std::string& what)
    {
        if (!ok) Fail(what);
    }
    void ExpectAddr(const char* host, const char* dotted)
    {
        uint32_t got = Resolve(host);
        in_addr in{htonl(got)};
        Expect(got == static_cast<uint32_t>(unw_ip_str_to_addr(dotted)),
               std::string(host) + " gave " + inet_ntoa(in) + ", want " + dotted);
    }
    const std::string& errors() const { return errors_; }

private:
    void Fail(const std::string& s) { errors_ += s + "\n"; }
    std::string hosts_;
    std::string errors_;
};

bool BringUpLoopback()
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "lo");
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok;
}

// Runs body in a child inside fresh network and mount namespaces with the
// given hosts file. Skips when namespaces are not permitted here.
void RunIsolated(const std::string& hosts, const std::function<void(Child&)>& body)
{
    char path[] = "/tmp/bellcam_hosts_XXXXXX";
    int tmp = mkstemp(path);
    ASSERT_GE(tmp, 0);
    close(tmp);
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipefd[0]);
        std::string msg;
        int code = 0;
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
            msg = std::string("unshare: ") + strerror(errno);
            code = 77;
        } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            msg = std::string("private mounts: ") + strerror(errno);
            code = 77;
        } else if (!BringUpLoopback()) {
            msg = "cannot bring up lo";
            code = 1;
        } else if (mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            msg = std::string("bind mount of /etc/hosts: ") + strerror(errno);
            code = 77;
        } else {
            Child c(path);
            c.Hosts(hosts);
            unw_dns_cache_clear_all();
            body(c);
            unw_dns_cache_clear_all();
            msg = c.errors();
            code = msg.empty() ? 0 : 1;
        }
        fflush(stdout);
        ssize_t w = write(pipefd[1], msg.data(), msg.size());
        (void)w;
        _exit(code);
    }
    close(pipefd[1]);
    std::string msg;
    char buf[512];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) msg.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    unlink(path);
    ASSERT_TRUE(WIFEXITED(status)) << "child died";
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "network/mount namespaces not permitted: " << msg;
    EXPECT_EQ(0, WEXITSTATUS(status)) << msg;
}

TEST(DnsCacheIsolated, NameAndLongerNameKeepTheirOwnAddresses)
{
    RunIsolated("127.0.0.1 localhost\n10.0.0.1 a.test\n10.0.0.2 a.test.evil\n10.0.0.3 a.tes\n", [](Child& c) {
        // Shorter name cached first, then longer, then shorter again.
        c.ExpectAddr("a.test", "10.0.0.1");
        c.ExpectAddr("a.test.evil", "10.0.0.2");
        c.ExpectAddr("a.tes", "10.0.0.3");
        c.ExpectAddr("A.TEST", "10.0.0.1");
        c.ExpectAddr("a.test.evil", "10.0.0.2");
        unw_dns_cache_clear_all();
        // Longer name cached first.
        c.ExpectAddr("a.test.evil", "10.0.0.2");
        c.ExpectAddr("a.test", "10.0.0.1");
        // From here on only the cache knows the old addresses.
        c.Hosts("10.9.0.1 a.test\n10.9.0.2 a.test.evil\n");
        c.ExpectAddr("a.test", "10.0.0.1");
        c.ExpectAddr("a.test.evil", "10.0.0.2");
        // Clearing the longer name leaves the shorter one cached.
        unw_dns_cache_clear_host("a.test.evil");
        c.ExpectAddr("a.test.evil", "10.9.0.2");
        c.ExpectAddr("a.test", "10.0.0.1");
        unw_dns_cache_clear_host("A.Test");
        c.ExpectAddr("a.test", "10.9.0.1");
        // A name the hosts file lacks fails (no resolver in this network).
        uint32_t a = 0;
        c.Expect(unw_resolve_host("b.test", &a) == UNW_RESOLVE_FAILED, "b.test resolved");
    });
}

TEST(DnsCacheIsolated, EightHostsCachedNinthOnlyResolved)
{
    auto hosts = [](int net) {
        std::ostringstream s;
        for (int i = 1; i <= 9; ++i) s << "10." << net << ".0." << i << " h" << i << ".test\n";
        return s.str();
    };
    RunIsolated(hosts(1), [&](Child& c) {
        for (int i = 1; i <= 9; ++i) {
            std::string h = "h" + std::to_string(i) + ".test";
            c.ExpectAddr(h.c_str(), ("10.1.0." + std::to_string(i)).c_str());
        }
        c.Hosts(hosts(2));
        for (int i = 1; i <= 9; ++i) {
            std::string h = "h" + std::to_string(i) + ".test";
            // The first eight come from the cache; the ninth was never kept.
            c.ExpectAddr(h.c_str(), ((i <= 8 ? "10.1.0." : "10.2.0.") + std::to_string(i)).c_str());
        }
        // A freed slot takes the next new name.
        unw_dns_cache_clear_host("h3.test");
        c.ExpectAddr("h9.test", "10.2.0.9");
        c.Hosts(hosts(3));
        c.ExpectAddr("h9.test", "10.2.0.9");
        c.ExpectAddr("h3.test", "10.3.0.3");
        unw_dns_cache_clear_all();
        c.ExpectAddr("h1.test", "10.3.0.1");
        c.ExpectAddr("h9.test", "10.3.0.9");
    });
}

TEST(DnsCacheIsolated, ConnectToHostUsesAndDropsTheCachedAddress)
{
    RunIsolated("127.0.0.1 localhost\n127.0.0.1 door.test\n", [](Child& c) {
        int srv = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(0x7F000001u);
        c.Expect(bind(srv, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && listen(srv, 4) == 0, "listen");
        socklen_t len = sizeof(sa);
        getsockname(srv, reinterpret_cast<sockaddr*>(&sa), &len);
        uint16_t port = ntohs(sa.sin_port);
        auto connect_once = [&](const char* host) {
            int fd = 0;
            int rc = unw_tcp_connect_host(&fd, host, port, 0, 1000);
            c.Expect((rc == 0) == (fd >= 0) && (rc == 0 || fd == -1),
                     std::string(host) + ": result and descriptor disagree");
            if (fd >= 0) {
                int a = accept(srv, nullptr, nullptr);
                if (a >= 0) close(a);
                close(fd);
            }
            return rc;
        };
        for (const char* host : {"localhost", "door.test"}) {
            c.Expect(connect_once(host) == 0, std::string(host) + ": first connect");
        }
        // The listener answers only on 127.0.0.1; the cached address keeps
        // the connections working after the hosts file moved the names.
        c.Hosts("127.0.0.9 localhost\n127.0.0.9 door.test\n");
        c.Expect(connect_once("localhost") == 0, "cached localhost");
        c.Expect(connect_once("door.test") == 0, "cached door.test");
        // A failed connection clears the entry: the next one resolves anew.
        close(srv);
        c.Expect(connect_once("door.test") == -1, "connect with listener gone");
        c.ExpectAddr("door.test", "127.0.0.9");
        c.ExpectAddr("localhost", "127.0.0.1");
        c.Expect(connect_once("nosuch.test") == -1, "unresolvable host");
    });
}

}  // namespace
