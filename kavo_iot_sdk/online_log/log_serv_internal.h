/* Shared state of the online log service's two halves (internal): the
 * upload side (log_serv.cpp) and the remote logging switches of protocol
 * 55 with their sinks (log_remote.cpp). */
#ifndef LOG_SERV_INTERNAL_H
#define LOG_SERV_INTERNAL_H

#include <mutex>
#include <string>

#include "msg_queue.h"

enum LogServTimer {
    LS_TM_SYNC = 0,
    LS_TM_RUNSTAT,
    LS_TM_PROPERTY,
    LS_TM_LOCAL_LOG,
    LS_TM_LAN_LOG,
    LS_TM_MQTT_RLOG,
    LS_TM_COUNT
};

/* The three topics, built once the device id is known. */
struct LogServTopics {
    std::mutex mu;
    std::string realtime;
    std::string log_seq;
    std::string runstat;
};
LogServTopics& log_serv_topics();
/* Builds them when the device id is known; true when built. */
bool log_serv_build_topics();
TimerMsgHandle log_serv_tm(LogServTimer which);

/* The remote-logging half: its timer callbacks. */
void log_remote_local_timeout_cb(TimerMsgHandle h);
void log_remote_lan_timeout_cb(TimerMsgHandle h);
void log_remote_rlog_timeout_cb(TimerMsgHandle h);

#endif
