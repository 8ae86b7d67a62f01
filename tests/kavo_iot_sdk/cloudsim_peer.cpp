// The cloud stand-in as a test peer (see cloudsim_peer.h).
#include "cloudsim_peer.h"

#include <stdlib.h>
#include <unistd.h>

#include <string.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "http_inf.h"

namespace {

std::string Env(const char* name, const std::string& fallback)
{
    const char* v = getenv(name);
    return v != nullptr && v[0] != '\0' ? v : fallback;
}

// Appends the body chunk by chunk to the std::string passed as user_data. A read of 0 ends the
// body normally, while a negative read is handed back as the result, so a broken transfer is not
// reported as success.
int ReadAll(HttpInfResponse* resp)
{
    auto* out = static_cast<std::string*>(resp->user_data);
    uint8_t buf[4096];
    int n;
    while ((n = http_inf_read_content(resp, buf, sizeof buf)) > 0) {
        out->append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
    return n < 0 ? n : 0;
}

int Ignore(HttpInfResponse* resp) { return resp->status_code == 200 ? 0 : -1; }

// A text search, not a JSON parse: it takes the number after the first colon that follows the
// quoted key. The quotes keep "http" from matching inside "https". A missing key gives 0, which
// Start and Attach treat as failure.
int JsonInt(const std::string& text, const char* key)
{
    size_t p = text.find(std::string("\"") + key + "\"");
    if (p == std::string::npos) return 0;
    p = text.find(':', p);
    return p == std::string::npos ? 0 : atoi(text.c_str() + p + 1);
}

}  // namespace

CloudSim::~CloudSim()
{
    proc_.Stop();
    if (!dir_.empty() && !attached_) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

bool CloudSim::Start(const std::string& fixture, const std::vector<std::string>& extra)
{
    char tmpl[] = "/tmp/cloudsim-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    WriteFile(dir_ + "/fixture.json", fixture);
    std::string netns = Env("CLOUDSIM_NETNS", "");
    host_ = Env("CLOUDSIM_HOST", "localhost");
    std::string cert = Env("CLOUDSIM_CERT", "");
    std::string key = Env("CLOUDSIM_KEY", "");
    ca_ = Env("CLOUDSIM_CA", "");
    // Certificate, key and root are replaced as a set, so CLOUDSIM_KEY and CLOUDSIM_CA have no
    // effect without CLOUDSIM_CERT.
    if (cert.empty()) {
        const Pki& pki = TestPki();
        cert = pki.server_cert;
        key = pki.server_key;
        ca_ = pki.ca_pem;
    }
    std::string src = Env("BELLCAM_SOURCE_DIR", BELLCAM_SOURCE_DIR_DEFAULT);
    std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> argv;
    if (!netns.empty()) argv = {"ip", "netns", "exec", netns};
    std::vector<std::string> sim{python, src + "/tools/cloudsim/cloudsim.py", "--fixture",
                                 dir_ + "/fixture.json", "--port-file", dir_ + "/ports.json",
                                 "--cert", cert, "--key", key, "--bind",
                                 Env("CLOUDSIM_BIND", "127.0.0.1"), "--max-seconds", "300"};
    argv.insert(argv.end(), sim.begin(), sim.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!proc_.Start(argv, dir_ + "/cloudsim.log")) return false;
    // Polls for up to 400 * 25 ms, about 10 s. The first non-empty ports.json settles the result,
    // and both ports must be positive.
    for (int i = 0; i < 400; i++) {
        std::string ports = ReadFile(dir_ + "/ports.json");
        if (!ports.empty()) {
            https_ = JsonInt(ports, "https");
            http_ = JsonInt(ports, "http");
            return https_ > 0 && http_ > 0;
        }
        usleep(25 * 1000);
    }
    ADD_FAILURE() << "the cloud stand-in did not start: " << ReadFile(dir_ + "/cloudsim.log");
    return false;
}

bool CloudSim::Attach(const std::string& dir, const std::string& host, const std::string& ca)
{
    // Set before anything can fail, so that even an unsuccessful Attach never leads the destructor
    // to delete the other process's directory.
    attached_ = true;
    dir_ = dir;
    host_ = host;
    ca_ = ca;
    const std::string ports = ReadFile(dir_ + "/ports.json");
    https_ = JsonInt(ports, "https");
    http_ = JsonInt(ports, "http");
    return https_ > 0 && http_ > 0;
}

std::string CloudSim::Requests() const
{
    std::string out;
    std::string url = http_base() + "/_ctl/requests";
    if (http_inf_client_get(url.c_str(), ReadAll, &out) != 0) return "";
    return out;
}

bool CloudSim::Control(const std::string& what, const std::string& doc) const
{
    std::string url = http_base() + "/_ctl/" + what;
    return http_inf_client_post_custom(url.c_str(), Ignore,
                                       reinterpret_cast<const uint8_t*>(doc.data()),
                                       static_cast<uint32_t>(doc.size()), nullptr, nullptr,
                                       nullptr) == 0;
}
