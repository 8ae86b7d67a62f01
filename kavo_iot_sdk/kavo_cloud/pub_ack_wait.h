// A one-shot wait for the acknowledgement callback of a publish
// (mqtt_pub_ack_cb): the publisher passes Done with the waiter as its
// argument and then waits. The MQTT client calls back exactly once
// (acknowledged, timed out or reset). Used by the synchronous publishes of
// the MQTT application and the synchronous DP reports.
#pragma once

#include <condition_variable>
#include <mutex>

class PubAckWait {
 public:
    static void Done(int result, void* arg)
    {
        auto* w = static_cast<PubAckWait*>(arg);
        std::lock_guard<std::mutex> lk(w->mu_);
        w->result_ = result;
        w->done_ = true;
        w->cv_.notify_all();
    }
    // The callback's result.
    int Wait()
    {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return done_; });
        return result_;
    }

 private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    int result_ = 0;
};
