// mosquitto as the tests' broker (see mosquitto_broker.h).
#include "mosquitto_broker.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "command_output.h"

// Lines in the syntax of the broker's ACL file, which Start puts below the device's "user" line.
// The + stands for exactly one topic level.
std::vector<std::string> DeviceAcl(const std::string& id)
{
    return {"topic read smart/device/in/" + id, "topic read /av/d/" + id,
            "topic read d/w/" + id, "topic write smart/device/out/" + id,
            "topic write log/+/" + id};
}

// The broker must be gone before its folder is, as it writes its log there. The error_code
// overload keeps a failed removal from throwing out of the destructor.
Mosquitto::~Mosquitto()
{
    Kill();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string Mosquitto::InCloud() const
{
    return netns_.empty() ? "" : "ip netns exec " + netns_ + " ";
}

bool Mosquitto::Start(const std::vector<BrokerUser>& users)
{
    const char* ns = getenv("CLOUDSIM_NETNS");
    const char* bind = getenv("CLOUDSIM_BIND");
    // Namespace and address only make sense together; if either is unset or empty, the defaults
    // stay.
    if (ns != nullptr && *ns != '\0' && bind != nullptr && *bind != '\0') {
        netns_ = ns;
        host_ = bind;
    }
    // A writable array, since mkdtemp replaces the Xs in place.
    char tmpl[] = "/tmp/bellcam-mosq-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    const Pki& pki = TestPki();
    if (pki.dir.empty()) return false;
    const std::string pw = dir_ + "/passwd";
    int st = -1;
    // The option -c creates the file anew, so this call comes first; the later ones without it add
    // to the file.
    command_output("mosquitto_passwd -b -c " + pw + " " + kCloudUser + " " + kCloudPassword, &st);
    if (st != 0) return false;
    std::string acl;
    for (const BrokerUser& u : users) {
        command_output("mosquitto_passwd -b " + pw + " " + u.name + " " + u.password, &st);
        if (st != 0) return false;
        acl += "user " + u.name + "\n";
        for (const std::string& l : u.acl) acl += l + "\n";
    }
    // Topic lines belong to the "user" line above them, so this one must follow the devices'
    // blocks or start its own, as it does.
    acl += std::string("user ") + kCloudUser + "\ntopic readwrite #\n";
    WriteFile(dir_ + "/acl", acl);
    // A port FreePort() hands out is only free when it is asked: with tests running side by
    // side another one's outgoing connection can take it before the broker binds it. The
    // broker then exits, and a fresh pair of ports is tried.
    for (int attempt = 0; attempt < 3; ++attempt) {
        plain_ = FreePort();
        // Two separate requests may yield the same port, and the listeners need different ones.
        do tls_ = FreePort(); while (tls_ == plain_);
        // Written per attempt because the ports change. The certificate lines apply to the
        // listener above them, so only the second one speaks TLS.
        WriteFile(dir_ + "/mosquitto.conf",
                  "user root\n"
                  "per_listener_settings false\n"
                  "allow_anonymous false\n"
                  "persistence false\n"
                  "password_file " + pw + "\n"
                  "acl_file " + dir_ + "/acl\n"
                  "log_dest file " + log() + "\n"
                  "log_type all\n"
                  "listener " + std::to_string(plain_) + " " + host_ + "\n"
                  "listener " + std::to_string(tls_) + " " + host_ + "\n"
                  "cafile " + pki.ca_pem + "\n"
                  "certfile " + pki.server_cert + "\n"
                  "keyfile " + pki.server_key + "\n");
        std::vector<std::string> argv;
        if (!netns_.empty()) argv = {"ip", "netns", "exec", netns_};
        argv.insert(argv.end(), {"mosquitto", "-c", dir_ + "/mosquitto.conf"});
        if (!proc_.Start(argv, dir_ + "/stdout")) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Ends early when the broker exits, for instance on a taken port; success needs both
        // listeners to answer.
        while (proc_.Running() && std::chrono::steady_clock::now() < deadline) {
            if (WaitPort(host_, plain_, 20) && WaitPort(host_, tls_, 20)) return true;
        }
        proc_.Stop();
    }
    return false;
}

void Mosquitto::Pause()
{
    // A stopped broker keeps its connections open but answers nothing. The check matters because
    // kill with pid 0 signals the caller's own process group.
    if (proc_.pid() > 0) kill(proc_.pid(), SIGSTOP);
}

void Mosquitto::Kill()
{
    // SIGKILL comes before Stop, so the broker has no chance to shut down in order; it also ends a
    // paused one.
    if (proc_.pid() > 0) kill(proc_.pid(), SIGKILL);
    proc_.Stop();
}

int Mosquitto::LogCount(const std::string& text) const
{
    const std::string s = ReadFile(log());
    int n = 0;
    // Advances by one character, so overlapping matches count: "aa" occurs twice in "aaa".
    for (size_t p = s.find(text); p != std::string::npos; p = s.find(text, p + 1)) ++n;
    return n;
}

bool Mosquitto::Pub(const std::string& topic, const std::string& extra) const
{
    int st = -1;
    // The topic is quoted for the shell, but extra goes in as it is, so its caller must quote.
    command_output(InCloud() + "mosquitto_pub -h " + host_ + " -p " + std::to_string(plain_) + " -u " + kCloudUser +
                       " -P " + kCloudPassword + " -i cloudpub -t '" + topic + "' " + extra +
                       " 2>&1",
                   &st);
    return st == 0;
}
