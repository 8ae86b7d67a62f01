/* Bound devices: one entry per device the SDK speaks for (the camera
 * itself, and on a gateway its sub-devices), with its description and,
 * once attached, the descriptors of its data points (dp_schema.h). The DP
 * engine, the LAN protocol and the device start-up find entries here.
 *
 * Entries are reference counted: a lookup hands out a reference, and an
 * unbound entry leaves the list at once but lives until the last reference
 * is dropped, so a pointer in use never dangles and nothing depends on a
 * timer. Lookups of an unbound id return null at once. */
#ifndef DEV_CNTL_H
#define DEV_CNTL_H

#include <stdint.h>

#include <memory>
#include <vector>

#include "dp_schema.h"
#include "uni_time.h"
#include "ws_db_gw.h"

struct dev_cntl_t {
    dev_desc_if_t desc{};
    int attached = 0;
    int has_passive = 0;
    TIME_T attach_time = 0;
    int report_state = 0; /* the DP engine's */
    int deleted = 0;      /* set (under the list lock) when unbound */
    std::vector<dp_cntl_t> dps;
    uint8_t dp_num() const { return static_cast<uint8_t>(dps.size()); }
};

using DevRef = std::shared_ptr<dev_cntl_t>;
/* Shares the ownership of its entry. */
using DpRef = std::shared_ptr<dp_cntl_t>;

/* Binds with descriptors built from the schema; 0 also when an attached
 * entry exists already. Codes of dp_schema_parse; -2 NULL. */
int __gw_lc_bind_device(const dev_desc_if_t* desc, const char* schema);
/* attach 1: the schema stored under desc->s_id; 0: an entry without
 * descriptors (0 when one exists). */
int gw_lc_bind_device_pk(const dev_desc_if_t* desc, int attach);
/* The device itself, from gw_if (attached unless gw_wsm stat is 1). */
int __gw_single_dev_bind(void);
/* The caller holds the list lock. 0 for any non-NULL id. */
int __gw_lc_unbind_device_unlock(const char* id);
int gw_lc_unbind_device(const char* id);

/* The caller holds the list lock. */
DevRef __get_dev_cntl_unlock(const char* id);
DevRef get_dev_cntl_unlock(const char* id);
DevRef get_dev_cntl(const char* id);
/* The device's own entry; null while gw_wsm stat is 0. */
DevRef get_gw_dev_cntl(void);
/* id NULL: the device itself. */
DpRef get_dev_dp_cntl(const char* id, uint8_t dp_id);
void gw_dev_list_lock(void);
void gw_dev_list_unlock(void);
/* Bound entries (under the lock). */
uint32_t gw_dev_count(void);
/* The bound entries, newest first (the caller holds the list lock). */
std::vector<DevRef> gw_dev_list_unlock_all(void);
/* Every entry unbound (tests and the factory reset). */
void gw_dev_list_clear(void);

#endif
