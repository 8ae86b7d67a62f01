// mosquitto as the cloud's broker in the tests: its own config, password
// file and ACL in a temp folder, a plain and a TLS listener (test PKI) on
// ports of its own, started and stopped by its pid. A "cloud" user may use
// every topic; each device user only the topics its ACL names.
//
// Where the test runs with the cloud in a namespace of its own
// (CLOUDSIM_NETNS, with its address CLOUDSIM_BIND, as for the cloud
// stand-in), the broker and the cloud's mosquitto_pub run in that namespace
// and listen on that address; otherwise on 127.0.0.1.
#pragma once

#include <string>
#include <vector>

#include "peers.h"

struct BrokerUser {
    std::string name;
    std::string password;
    std::vector<std::string> acl;  // "topic read ..." / "topic write ..." lines
};

// The topics a device may use: it reads its in, additional and wake-up
// topics and writes its out and log topics.
std::vector<std::string> DeviceAcl(const std::string& id);

class Mosquitto {
 public:
    static constexpr const char* kCloudUser = "cloud";
    static constexpr const char* kCloudPassword = "cloud-pw";

    ~Mosquitto();
    bool Start(const std::vector<BrokerUser>& users);
    void Pause();
    void Kill();
    // The address the listeners are on.
    const std::string& host() const { return host_; }
    int plain_port() const { return plain_; }
    int tls_port() const { return tls_; }
    std::string log() const { return dir_ + "/broker.log"; }
    int LogCount(const std::string& text) const;
    // mosquitto_pub as the cloud; extra: further options.
    bool Pub(const std::string& topic, const std::string& extra) const;
    const std::string& dir() const { return dir_; }

 private:
    // "ip netns exec <ns> " where the cloud has a namespace, else "".
    std::string InCloud() const;

    Process proc_;
    std::string dir_;
    std::string netns_;
    std::string host_ = "127.0.0.1";
    int plain_ = 0;
    int tls_ = 0;
};
