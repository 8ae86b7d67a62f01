/* Platform start-up of the cloud SDK base services, called once by the SDK
 * initialisation. Order: OS hook, logger (Debug, 1024-byte lines), DNS
 * cache, memory pool, cJSON hooks (Malloc/Free), time service. Returns the
 * first error; a second call stops at the DNS cache with -1. */
#ifndef ADAPTER_PLATFORM_H
#define ADAPTER_PLATFORM_H

#ifdef __cplusplus
extern "C" {
#endif

int adapter_platform_init(void* record);

#ifdef __cplusplus
}
#endif
#endif
