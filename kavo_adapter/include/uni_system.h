/* System adapter of the cloud SDK: monotonic millisecond clock, sleep,
 * random bytes from the OS CSPRNG, and the platform hooks (reset, serial
 * number, reset reason). Used by the time service, the timers and the cloud
 * protocol.
 *
 * GetMonotonicMs is a full 64-bit millisecond count that never wraps. Tests
 * may inject their own monotonic source with SetMonotonicMsSource. */
#ifndef UNI_SYSTEM_H
#define UNI_SYSTEM_H

#include <stdint.h>
#include "kavo_error.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t (*MonotonicMsSource)(void);

uint64_t GetMonotonicMs(void);
/* NULL restores the system monotonic clock. */
void SetMonotonicMsSource(MonotonicMsSource source);

void SleepMs(uint32_t ms);
/* Each byte reduced modulo range; range 0 means 255 (bytes 0..254). */
int RandomBytes(uint8_t* buf, uint32_t len, uint8_t range);
/* len characters of "0123456789abcdef", no terminating NUL. */
int RandomHexString(char* buf, uint32_t len);
uint32_t RandomU32(void);

int SystemReset(int resetType);
const char* GetSerialNo(void);
const char* GetResetReason(void);
int PlatformOsInit(void* record);

#ifdef __cplusplus
}
#endif
#endif
