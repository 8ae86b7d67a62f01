/* Staging of a downloaded firmware image: the application gives these as
 * the get-data and notify callbacks of kavo_iot_upgrade_gw. The bytes go to
 * a temporary file of its own (mode 0600, created exclusively beside the
 * target); only when the download ends with a matching keyed digest is the
 * file synced and renamed onto the target. Any other end removes it, so an
 * unchecked image never lies where the start-up would install it. */
#ifndef GW_UG_STAGE_H
#define GW_UG_STAGE_H

#include <stdint.h>

#include "gw_upgrade.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct gw_ug_stage gw_ug_stage_t;

/* target: where the checked image goes. then: the application's notify,
 * called after the image was put in place (or removed), with the final
 * result (a failed rename turns 0 into its code); may be NULL. */
int gw_ug_stage_create(const char* target, gw_ug_notify_fn then, void* then_priv,
                       gw_ug_stage_t** out);
/* The callbacks; priv is the stage. */
int gw_ug_stage_data_cb(const gw_ug_info_t* info, uint32_t total, uint32_t offset,
                        const uint8_t* data, uint32_t len, uint32_t* remain, void* priv);
void gw_ug_stage_notify_cb(const gw_ug_info_t* info, int result, void* priv);
/* 1 once the notify came; *result the final result. */
int gw_ug_stage_done(gw_ug_stage_t* s, int* result);
/* Removes a temporary file still there. */
void gw_ug_stage_free(gw_ug_stage_t* s);

#ifdef __cplusplus
}
#endif
#endif
