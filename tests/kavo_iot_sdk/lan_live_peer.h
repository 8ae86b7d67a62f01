// The Python LAN client (lan_peer.py) as a peer of the LAN tests: started
// in the peer network namespace that the netns script made (LAN_PEER_NETNS),
// driven by one JSON request per line and stopped by its pid.
#pragma once

#include <sys/types.h>

#include <string>

#include "iot_json.h"

class LanPeer {
 public:
    ~LanPeer() { Stop(); }
    // Empty on success, else why it failed.
    std::string Start(const std::string& dev_ip, const std::string& lckey, const std::string& pre,
                      const std::string& disc, const std::string& ap);
    void Stop();
    // One request and its answer (null when the peer is gone).
    IotJson Call(const std::string& request);

 private:
    bool ReadLine(std::string* line);
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buf_;
};
