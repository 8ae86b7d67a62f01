// Fuzz target of the LAN frame reader: the first input byte sets the size of
// the segments in which the rest arrives on one client's connection; every
// frame taken must be whole and sound. The same bytes are then checked as
// one AP-mode datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lan_frame.h"
#include "uni_crc.h"
#include "sdk_quiet_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const size_t chunk = static_cast<size_t>(data[0]) * 4 + 1;
    const uint8_t* p = data + 1;
    const size_t n = size - 1;
    lan::Reassembler r;
    size_t taken = 0;
    for (size_t i = 0; i < n; i += chunk) {
        r.Feed(p + i, chunk < n - i ? chunk : n - i);
        lan::Frame f;
        while (r.Next(&f)) {
            taken += f.payload.size() + 24;
            if (f.payload.size() + 8 >= lan::kMaxLen) abort();
        }
        if (r.pending() > lan::kMaxLen + lan::kHead + chunk) abort();
    }
    if (taken > n) abort();
    lan::Frame f;
    if (n <= 256 && lan::CheckDatagram(p, n, 256, &f) == lan::Check::kOk && f.payload.size() + 24 > n) {
        abort();
    }
    return 0;
}
