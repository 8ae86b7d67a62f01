// The cloud stand-in (tools/cloudsim) as a peer of the cloud API tests: it
// is started on ports of its own with a fixture written by the test, and
// stopped by its pid. On loopback it serves the localhost certificate of
// the test PKI; inside the namespaces of the netns fixture script it runs
// in the cloud namespace (CLOUDSIM_NETNS, CLOUDSIM_BIND) with the per-run
// certificate of CLOUDSIM_HOST.
#pragma once

#include <string>
#include <vector>

#include "peers.h"

class CloudSim {
 public:
    ~CloudSim();
    // fixture: the JSON text of the stand-in's fixture file; extra: more
    // arguments of the stand-in (its object store, say).
    bool Start(const std::string& fixture, const std::vector<std::string>& extra = {});
    // Speaks to a stand-in another process started (its dir, the host its
    // certificate names and the root that signed it); stops nothing.
    bool Attach(const std::string& dir, const std::string& host, const std::string& ca);
    // "https://<host>:<port>" and "http://<host>:<port>".
    std::string https_base() const { return "https://" + host_ + ":" + std::to_string(https_); }
    std::string http_base() const { return "http://" + host_ + ":" + std::to_string(http_); }
    // The trusted root (PEM path) of the stand-in's certificate.
    const std::string& ca_pem() const { return ca_; }
    // The stand-in's log of requests (JSON array text).
    std::string Requests() const;
    // POST of a control document to /_ctl/<what>; true on 200.
    bool Control(const std::string& what, const std::string& doc) const;
    const std::string& dir() const { return dir_; }
    const std::string& host() const { return host_; }

 private:
    Process proc_;
    std::string dir_;
    std::string host_;
    std::string ca_;
    int https_ = 0;
    int http_ = 0;
    bool attached_ = false;
};
