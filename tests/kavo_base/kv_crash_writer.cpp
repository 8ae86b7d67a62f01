// Writer child of the crash-safety test: opens the store in argv[1] and
// writes keys "k<n % 24>" with values derived from a counter starting at
// argv[2], printing "try <counter>" before and "ack <counter>" after each
// acknowledged write, until it is killed.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "kv_crash_values.h"
#include "simplekv.h"
#include "sys_timer.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        return 2;
    }
    system_timer_init();
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    if (simplekv_init(argv[1], key, 16) != 0) {
        return 3;
    }
    for (uint32_t c = static_cast<uint32_t>(strtoul(argv[2], nullptr, 10));; ++c) {
        std::string k = CrashKey(c);
        std::string v = CrashValue(c);
        dprintf(1, "try %u\n", c);
        int rc = simplekv_write(k.c_str(), reinterpret_cast<const uint8_t*>(v.data()),
                                static_cast<uint32_t>(v.size()));
        if (rc != 0) {
            dprintf(1, "err %u %d\n", c, rc);
            return 4;
        }
        dprintf(1, "ack %u\n", c);
    }
}
