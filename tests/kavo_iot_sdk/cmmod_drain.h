// Waiting for the common module's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "module.h"

// Waits until the common module has run every message posted before the
// call (its thread runs them one at a time, in order), `rounds` times over
// for the messages that those post in turn. False when one round takes
// over 30 s.
inline bool CmmodDrain(int rounds = 1)
{
    static std::mutex mu;
    static std::condition_variable cv;
    static int ran = 0;
    MSG_ID id = 0;
    if (cmmod_get_free_msgid(&id) != 0) return false;
    const MsgCallback note = [](MsgEntry*) {
        std::lock_guard<std::mutex> lk(mu);
        ++ran;
        cv.notify_all();
    };
    if (cmmod_reg_msgcb(id, note) != 0) return false;
    bool ok = true;
    for (int r = 0; r < rounds && ok; ++r) {
        std::unique_lock<std::mutex> lk(mu);
        const int before = ran;
        ok = cmmod_post_msg(id, nullptr, 0) == 0 &&
             cv.wait_for(lk, std::chrono::seconds(30), [before] { return ran > before; });
    }
    cmmod_unreg_msgcb(id);
    return ok;
}
