// The bound-device list (see dev_cntl.h).
#include "dev_cntl.h"

#include <string.h>

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "gw_cntl.h"
#include "kavo_error.h"
#include "uni_log.h"

namespace {

// Keeps the bound devices twice, in a list for the order and in a map for lookup by id, and one
// mutex guards both. Binding builds a complete entry first and then puts it into both containers;
// unbinding marks the entry deleted and takes it out of both. Functions that lock for themselves
// are built on variants that expect the lock to be held already. Lookups return shared references,
// so a caller can go on using an entry after the lock is released.
struct DevList {
    std::mutex mu;
    std::list<DevRef> entries;  // newest first
    std::unordered_map<std::string, DevRef> map;
};

DevList& List()
{
    // Never destroyed: threads that wind down at exit may still look up.
    static DevList* l = std::make_unique<DevList>().release();
    return *l;
}

// Both containers must change together. The id is still read after the list has dropped its
// reference, so the caller has to hold one of its own.
void Unlink(DevList& l, const DevRef& e)
{
    l.entries.remove(e);
    l.map.erase(e->desc.id);
}

}  // namespace

int __gw_lc_bind_device(const dev_desc_if_t* desc, const char* schema)
{
    if (desc == nullptr || schema == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    DevList& l = List();
    std::lock_guard<std::mutex> lk(l.mu);
    // The lock is already held and std::mutex is not recursive, so this function must use the
    // variants that do not lock; get_dev_cntl or gw_lc_unbind_device would block here for good.
    DevRef old = __get_dev_cntl_unlock(desc->id);
    if (old && old->attached) {
        PR_NOTICE("dev %s already bind and attach.Skip", desc->id);
        return OPRT_OK;
    }
    PR_DEBUG("dev %s bind schema", desc->id);
    auto e = std::make_shared<dev_cntl_t>();
    e->desc = *desc;
    e->desc.id[sizeof e->desc.id - 1] = '\0';
    // Parsed before the old entry is touched, so a refused schema leaves the existing binding as
    // it was.
    int ret = dp_schema_parse(schema, &e->dps, &e->has_passive);
    if (ret != OPRT_OK) {
        PR_ERR("dev %s schema refused %d", desc->id, ret);
        return ret;
    }
    // Here the old entry exists but is not attached. It is replaced, not filled in: the new one
    // takes over report_state, and whoever still holds the old one sees deleted set. Bound first
    // without and then with a schema, a device still counts once.
    if (old) {
        e->report_state = old->report_state;
        __gw_lc_unbind_device_unlock(desc->id);
    }
    e->attached = 1;
    e->attach_time = uni_get_posix_time();
    l.map[e->desc.id] = e;
    l.entries.push_front(e);
    PR_NOTICE("Bind Dev Attach Success %s %u", e->desc.id, static_cast<unsigned>(l.map.size()));
    return OPRT_OK;
}

int gw_lc_bind_device_pk(const dev_desc_if_t* desc, int attach)
{
    if (desc == nullptr) return OPRT_INVALID_PARM;
    if (attach) {
        char* schema = nullptr;
        int ret = wd_dev_schema_read(desc->s_id, &schema);
        if (ret != OPRT_OK) {
            PR_ERR("dev %s read schema fails", desc->id);
            return ret;
        }
        ret = __gw_lc_bind_device(desc, schema);
        // Released whether or not the binding worked. The descriptors outlive the text, so they
        // must not point into it.
        wd_common_free_data(schema);
        return ret;
    }
    DevList& l = List();
    std::lock_guard<std::mutex> lk(l.mu);
    // An existing entry is kept as it is, even an attached one, so this path never takes
    // descriptors away.
    if (l.map.count(desc->id) != 0) {
        PR_NOTICE("dev %s Already In List. Return", desc->id);
        return OPRT_OK;
    }
    auto e = std::make_shared<dev_cntl_t>();
    e->desc = *desc;
    e->desc.id[sizeof e->desc.id - 1] = '\0';
    l.map[e->desc.id] = e;
    l.entries.push_front(e);
    PR_NOTICE("Bind Dev No Attach Success %s %u", e->desc.id, static_cast<unsigned>(l.map.size()));
    return OPRT_OK;
}

int __gw_single_dev_bind(void)
{
    const gw_cntl_t* c = get_gw_cntl();
    // Zeroed first, so fields not set below are 0. The snprintf calls cut over-long strings and
    // always terminate them.
    dev_desc_if_t d{};
    snprintf(d.id, sizeof d.id, "%s", c->gw_if.id);
    snprintf(d.sw_ver, sizeof d.sw_ver, "%s", c->gw_if.swv);
    snprintf(d.s_id, sizeof d.s_id, "%s", c->gw_if.s_id);
    snprintf(d.pk, sizeof d.pk, "%s", c->gw_if.pk);
    d.tp = c->gw_if.dtp;
    d.bind = 1;
    d.sync = 0;
    return gw_lc_bind_device_pk(&d, c->gw_wsm.stat == 1 ? 0 : 1);
}

int __gw_lc_unbind_device_unlock(const char* id)
{
    if (id == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    PR_NOTICE("unbind dev:%s", id);
    DevList& l = List();
    auto it = l.map.find(id);
    if (it == l.map.end()) {
        // An unknown id counts as success, so unbinding twice does no harm.
        PR_NOTICE("not find. curr dev num:%u", static_cast<unsigned>(l.map.size()));
        return OPRT_OK;
    }
    // This copy keeps the entry alive while both containers drop theirs; the iterator is no longer
    // valid after Unlink.
    DevRef e = it->second;
    e->deleted = 1;
    Unlink(l, e);
    PR_NOTICE("unbind ok.curr dev num:%u", static_cast<unsigned>(l.map.size()));
    return OPRT_OK;
}

int gw_lc_unbind_device(const char* id)
{
    std::lock_guard<std::mutex> lk(List().mu);
    return __gw_lc_unbind_device_unlock(id);
}

DevRef __get_dev_cntl_unlock(const char* id)
{
    if (id == nullptr) return nullptr;
    DevList& l = List();
    auto it = l.map.find(id);
    if (it == l.map.end()) return nullptr;
    // Unbinding sets the flag and removes the entry under the same lock hold, so this is a check
    // of that rule and not a normal case.
    if (it->second->deleted) {
        PR_ERR("ERR dev is deleted.should not in hashmap. %s", id);
        return nullptr;
    }
    return it->second;
}

DevRef get_dev_cntl_unlock(const char* id)
{
    return __get_dev_cntl_unlock(id);
}

DevRef get_dev_cntl(const char* id)
{
    std::lock_guard<std::mutex> lk(List().mu);
    return __get_dev_cntl_unlock(id);
}

DevRef get_gw_dev_cntl(void)
{
    if (get_gw_cntl()->gw_wsm.stat == 0) return nullptr;
    gw_keys_t k;
    gw_cntl_get_keys(&k);
    return get_dev_cntl(k.id);
}

DpRef get_dev_dp_cntl(const char* id, uint8_t dp_id)
{
    // Declared outside the if because id may point into it until the lookup below is done.
    gw_keys_t k;
    if (id == nullptr) {
        gw_cntl_get_keys(&k);
        id = k.id;
    }
    DevRef e = get_dev_cntl(id);
    if (!e) return nullptr;
    for (dp_cntl_t& d : e->dps) {
        // The reference points at the descriptor but shares the count of the whole entry, so it
        // stays valid after an unbind. It would dangle if dps were resized, so the vector must
        // keep its size once the entry is in the list.
        if (d.id == dp_id) return DpRef(e, &d);
    }
    return nullptr;
}

// Between this and gw_dev_list_unlock the same thread must not call functions that lock for
// themselves, such as get_dev_cntl or gw_dev_count.
void gw_dev_list_lock(void)
{
    List().mu.lock();
}

void gw_dev_list_unlock(void)
{
    List().mu.unlock();
}

uint32_t gw_dev_count(void)
{
    std::lock_guard<std::mutex> lk(List().mu);
    return static_cast<uint32_t>(List().map.size());
}

std::vector<DevRef> gw_dev_list_unlock_all(void)
{
    const DevList& l = List();
    // A copy of the references, so the caller may release the lock and go through it while others
    // bind or unbind.
    return std::vector<DevRef>(l.entries.begin(), l.entries.end());
}

void gw_dev_list_clear(void)
{
    DevList& l = List();
    std::lock_guard<std::mutex> lk(l.mu);
    // Marked before the containers let go, so holders of a reference can tell that their entry is
    // no longer bound.
    for (auto& e : l.entries) e->deleted = 1;
    l.entries.clear();
    l.map.clear();
}
