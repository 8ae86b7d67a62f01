// Socket adapter: errno codes, descriptor guards, numeric-first resolution.
#include <errno.h>
#include <gtest/gtest.h>

#include "uni_network.h"

namespace {

TEST(HttpNetAdapter, ErrnoTranslation)
{
    const struct {
        int err;
        int code;
    } cases[] = {{EINTR, -2}, {EAGAIN, -4}, {EPIPE, -11}, {ECONNRESET, -20},
                 {ECONNREFUSED, -25}, {EMSGSIZE, -29}, {ECONNABORTED, -203}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.code, unw_errno_value_to_code(c.err)) << c.err;
        // The second function reads errno itself, so it is set right before the call, after the
        // first check can no longer disturb it.
        errno = c.err;
        EXPECT_EQ(c.code, unw_errno_to_code()) << c.err;
    }
}

TEST(HttpNetAdapter, NegativeDescriptorNeverReachesTheSystem)
{
    char b[4] = {0};
    // The code depends on the operation: send and recv share one, while close and a select over
    // zero descriptors each have their own.
    EXPECT_EQ(-3001, unw_send(-1, b, sizeof(b)));
    EXPECT_EQ(-3001, unw_recv(-1, b, sizeof(b)));
    EXPECT_EQ(-3005, unw_close(-5));
    EXPECT_EQ(-3000, unw_select(0, nullptr, nullptr, nullptr, 1));
}

TEST(HttpNetAdapter, NumericAddressFirstThenResolver)
{
    // Starts from an empty cache so that answers of earlier tests play no part.
    unw_dns_cache_clear_all();
    uint32_t addr = 0;
    EXPECT_EQ(0, unw_resolve_host("127.0.0.1", &addr));
    // The first octet is in the top byte, whatever the machine's byte order.
    EXPECT_EQ(0x7F000001u, addr);
    EXPECT_EQ(0, unw_resolve_host("10.1.2.3", &addr));
    EXPECT_EQ(0x0A010203u, addr);
    // Names that start with a digit are names, not broken addresses.
    EXPECT_EQ(UNW_RESOLVE_FAILED, unw_resolve_host("1nosuchhost.invalid", &addr));
    // Five parts make no IPv4 address, so this too counts as a name and fails to resolve.
    EXPECT_EQ(UNW_RESOLVE_FAILED, unw_resolve_host("127.0.0.1.5", &addr));
    EXPECT_EQ(0, unw_resolve_host("localhost", &addr));
    EXPECT_EQ(0x7F000001u, addr);
    // The strict parser has no resolver to fall back on: an octet above 255 or a null string gives
    // the invalid value.
    EXPECT_EQ(UNW_ADDR_INVALID, unw_ip_str_to_addr("300.1.1.1"));
    EXPECT_EQ(UNW_ADDR_INVALID, unw_ip_str_to_addr(nullptr));
    EXPECT_EQ(-1, unw_dns_cache_clear_host(nullptr));
    EXPECT_EQ(0, unw_dns_cache_clear_host("localhost"));
}

}  // namespace
