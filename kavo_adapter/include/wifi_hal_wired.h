/* The wired board's Wi-Fi hooks keep what the SDK sets on them; this reads
 * it back for the board's own checks. */
#ifndef WIFI_HAL_WIRED_H
#define WIFI_HAL_WIRED_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The regulatory country last given to wifi_hal_set_country_code ("" when
 * none was), as text into out. */
void wifi_hal_wired_country(char* out, size_t size);

#ifdef __cplusplus
}
#endif
#endif
