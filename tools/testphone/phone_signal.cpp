// The test phone's signalling routes (see phone_signal.h).
#include "phone_signal.h"

#include <cjson/cJSON.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "sig_pipe.h"

namespace phone {
namespace {

// Carries signalling messages between the phone and the device over files, HTTP or a child
// process, behind one interface that make_route picks an implementation for. A route is logged in
// first, then started; start launches a thread that passes incoming messages to the callback, so
// the callback runs on that thread and not on the caller's. Outgoing messages enter through send,
// which drops those tagged for the other outbox. Each route shares an atomic stop flag with its
// thread, and stop sets it and then joins. JSON documents are held in owning pointers, and
// failures mostly travel as null documents or empty strings.
struct JsonDel {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDel>;

std::string printed(const cJSON* j)
{
    // cJSON allocates the text, so it is copied and then released with cJSON_free; a failed print
    // gives an empty string.
    char* t = cJSON_PrintUnformatted(j);
    std::string s = t ? t : "";
    cJSON_free(t);
    return s;
}

std::string str_of(const cJSON* obj, const char* key)
{
    // A null object, a missing key and a value that is not a string all end as "", so callers can
    // pass the result of a failed parse straight in.
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(v) ? v->valuestring : "";
}

// Reads the login's members from a parsed document; the server tokens
// from `token_key` (an object) or, for the pipe's file, from "ices".
bool login_from(const cJSON* root, Login* out)
{
    if (!cJSON_IsObject(root)) return false;
    // A missing or empty user leaves the default already in the Login, whereas password and local
    // key are overwritten even with nothing.
    if (const std::string u = str_of(root, "user"); !u.empty()) out->user = u;
    out->password = str_of(root, "password");
    out->local_key = str_of(root, "local_key");
    // A "token" object wins over "ices". The latter is wrapped to get the same shape, so []
    // becomes {"ices":[]}; with neither present the caller's token stays.
    if (const cJSON* tok = cJSON_GetObjectItemCaseSensitive(root, "token"); cJSON_IsObject(tok)) {
        out->token = printed(tok);
    } else if (const cJSON* ices = cJSON_GetObjectItemCaseSensitive(root, "ices")) {
        out->token = "{\"ices\":" + printed(ices) + "}";
    }
    return !out->password.empty() && !out->local_key.empty();
}

std::string url_escape(const std::string& s)
{
    std::string o;
    char b[4];
    // The unsigned type matters: std::isalnum is undefined for negative values, which bytes from
    // 0x80 up would be as a signed char. As an example, "a b/" becomes "a%20b%2F".
    for (const unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            o += static_cast<char>(c);
        } else {
            std::snprintf(b, sizeof b, "%%%02X", c);
            o += b;
        }
    }
    return o;
}

class PipeRoute : public SignalRoute {
public:
    explicit PipeRoute(std::string dir) : dir_(std::move(dir)) {}
    // Joining here keeps the thread from outliving the members it uses; destroying a std::thread
    // that is still joinable would also terminate the program.
    ~PipeRoute() override { stop(); }

    bool login(Login* out) override
    {
        std::ifstream f(dir_ + "/login.json");
        std::stringstream ss;
        ss << f.rdbuf();
        Json root(cJSON_Parse(ss.str().c_str()));
        return login_from(root.get(), out);
    }

    void start(OnMessage on_message) override
    {
        reader_ = std::thread([this, on_message] { sigpipe::follow(dir_ + "/device.sig", stop_, on_message); });
    }

    void send(Outbox from, const std::string& msg) override
    {
        if (from != Outbox::kMqtt) return;
        std::lock_guard<std::mutex> lk(mu_);
        // Opened anew for each message, so that closing the stream at the end of the call flushes
        // the line to the file for its reader.
        std::ofstream f(dir_ + "/phone.sig", std::ios::app | std::ios::binary);
        f << msg << "\n";
    }

    void stop() override
    {
        // The flag has to be set before the join, or the reader would have no reason to end. A
        // second call finds nothing joinable and returns, so an explicit stop followed by the
        // destructor works.
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }

private:
    std::string dir_;
    std::mutex mu_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// The login every cloud route gets from the stand-in.
bool cloud_login(const RouteArgs& a, Login* out)
{
    std::string body;
    const int code = http_call(a.cloud, "GET", "/app/p2p?devId=" + url_escape(a.dev), "", &body);
    if (code != 200) {
        std::fprintf(stderr, "testphone: the cloud gave no P2P login (HTTP %d)\n", code);
        return false;
    }
    Json root(cJSON_Parse(body.c_str()));
    return login_from(root.get(), out);
}

class CloudRoute : public SignalRoute {
public:
    explicit CloudRoute(RouteArgs a) : a_(std::move(a)) {}
    ~CloudRoute() override { stop(); }

    bool login(Login* out) override { return cloud_login(a_, out); }

    void start(OnMessage on_message) override
    {
        // Only what the device publishes from now on belongs to this phone.
        long since = -1;
        // Done on the caller's thread before the reader exists, so the starting position is asked
        // for before start returns and before the caller goes on to send anything.
        poll(&since, nullptr);
        // The lambda is mutable because the thread advances its own copy of since from one poll to
        // the next.
        reader_ = std::thread([this, since, on_message]() mutable {
            while (!stop_) {
                poll(&since, &on_message);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }

    void send(Outbox from, const std::string& msg) override
    {
        if (from != Outbox::kMqtt) return;
        Json doc(cJSON_CreateObject());
        cJSON_AddStringToObject(doc.get(), "devId", a_.dev.c_str());
        // The message is embedded as a JSON value, not as a quoted string, so text that does not
        // parse is dropped. No owning pointer is used for m because the document takes it over two
        // lines below.
        cJSON* m = cJSON_Parse(msg.c_str());
        if (!m) return;
        cJSON_AddItemToObject(doc.get(), "msg", m);
        if (a_.route == "moto") cJSON_AddStringToObject(doc.get(), "moto_id", a_.moto_id.c_str());
        std::string answer;
        const int code = http_call(a_.cloud, "POST", "/app/signal", printed(doc.get()), &answer);
        if (code != 200) std::fprintf(stderr, "testphone: the cloud refused a signalling message (HTTP %d)\n", code);
    }

    void stop() override
    {
        // The join waits for a request in flight and the 50 ms pause, so stop can take as long as
        // http_call's timeouts allow.
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }

private:
    // Fetches the device's messages past *since and moves *since on;
    // *since < 0 asks only for the current position.
    void poll(long* since, OnMessage* on_message)
    {
        std::string target = "/app/signal?devId=" + url_escape(a_.dev);
        if (*since >= 0) target += "&since=" + std::to_string(*since);
        if (a_.route == "moto") target += "&moto=" + url_escape(a_.moto_id);
        std::string body;
        // A failed request leaves *since as it was, so the next poll asks for the same range
        // again.
        if (http_call(a_.cloud, "GET", target, "", &body) != 200) return;
        Json root(cJSON_Parse(body.c_str()));
        const cJSON* next = cJSON_GetObjectItemCaseSensitive(root.get(), "next");
        if (!cJSON_IsNumber(next)) return;
        *since = static_cast<long>(next->valuedouble);
        // Comes after the position is moved on, which is all the first call from start wants.
        if (!on_message) return;
        const cJSON* m = nullptr;
        cJSON_ArrayForEach(m, cJSON_GetObjectItemCaseSensitive(root.get(), "msgs"))
        {
            if (cJSON_IsString(m)) (*on_message)(m->valuestring);
        }
    }

    RouteArgs a_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// The LAN test client as a child process speaking one JSON request and one
// JSON answer a line over its stdin and stdout.
class LanClient {
public:
    bool spawn(const std::vector<std::string>& argv)
    {
        // The child's argument vector is made before the fork: the child of
        // a threaded process only calls what is safe until it execs.
        std::vector<char*> av;
        for (const std::string& s : argv) av.push_back(const_cast<char*>(s.c_str()));
        av.push_back(nullptr);
        std::signal(SIGPIPE, SIG_IGN);  // a client that died fails the write instead
        int in[2], out[2];
        if (pipe(in) != 0) return false;
        if (pipe(out) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        // If the fork fails, pid_ is negative: the parent's path below still closes or adopts the
        // pipe ends, and the return value reports the failure.
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]);
            // The child must not keep the write end of its own input, or it would never see the
            // end of input that the destructor relies on.
            close(in[1]);
            close(out[0]);
            close(out[1]);
            execvp(av[0], av.data());
            // Reached only when the exec failed; _exit skips the exit handlers and stdio buffers
            // copied from the parent.
            _exit(127);
        }
        close(in[0]);
        // With this end left open in the parent, read would never see the end of the stream after
        // the client exits.
        close(out[1]);
        to_ = in[1];
        from_ = fdopen(out[0], "r");
        return pid_ > 0 && from_ != nullptr;
    }

    ~LanClient()
    {
        // The order counts: waiting first would block, since the client still has an open input to
        // read from.
        if (to_ >= 0) close(to_);  // the client ends at the end of its input
        if (from_) std::fclose(from_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }

    // The client's next line, parsed; null at its end.
    Json read()
    {
        std::string line;
        char buf[4096];
        // A line longer than the buffer arrives in pieces of up to 4095 bytes and is joined until
        // its newline; a 10000-byte line takes three rounds. Null also comes back for a line that
        // is not JSON.
        while (from_ && std::fgets(buf, sizeof buf, from_)) {
            line += buf;
            if (!line.empty() && line.back() == '\n') return Json(cJSON_Parse(line.c_str()));
        }
        return nullptr;
    }

    Json ask(const cJSON* req)
    {
        // Unformatted JSON has its line breaks escaped, so the newline added here is the only one
        // and marks the end of the request.
        const std::string text = printed(req) + "\n";
        if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return nullptr;
        return read();
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    FILE* from_ = nullptr;
};

class LanRoute : public SignalRoute {
public:
    explicit LanRoute(RouteArgs a) : a_(std::move(a)) {}
    ~LanRoute() override { stop(); }

    bool login(Login* out) override
    {
        if (!cloud_login(a_, out)) return false;
        // Kept for the client's command line, which is why login has to succeed before start is
        // called.
        local_key_ = out->local_key;
        return true;
    }

    void start(OnMessage on_message) override
    {
        worker_ = std::thread([this, on_message] { run(on_message); });
    }

    void send(Outbox from, const std::string& msg) override
    {
        if (from != Outbox::kLan) return;
        std::lock_guard<std::mutex> lk(mu_);
        out_.push_back(msg);
    }

    void stop() override
    {
        stop_ = true;
        if (worker_.joinable()) worker_.join();
    }

private:
    bool spawn(LanClient& c, const std::string& ip)
    {
        if (c.spawn({"python3", a_.lan_client, "--dev", ip, "--lckey", local_key_, "--pre", "00", "--disc", "00",
                     "--ap", "00"}) &&
            c.read()) {
            return true;
        }
        std::fprintf(stderr, "testphone: the LAN client did not start\n");
        return false;
    }

    // The device's address from its discovery broadcast, as the app finds
    // it on the LAN; "" when none came.
    std::string discover()
    {
        LanClient c;
        // This client serves the search only; its destructor waits for the process to end before
        // run starts another one with the address found.
        if (!spawn(c, "0.0.0.0")) return "";
        Json req(cJSON_Parse("{\"op\":\"disc\",\"timeout\":15}"));
        Json got = c.ask(req.get());
        return str_of(got.get(), "src");
    }

    void run(const OnMessage& on_message)
    {
        const std::string ip = a_.lan_ip.empty() ? discover() : a_.lan_ip;
        if (ip.empty()) {
            std::fprintf(stderr, "testphone: no discovery broadcast of the device (give --lan-ip)\n");
            return;
        }
        LanClient c;
        if (!spawn(c, ip)) return;
        Json conn(cJSON_Parse("{\"op\":\"connect\",\"id\":1}"));
        Json ok = c.ask(conn.get());
        if (!cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(ok.get(), "ok"))) {
            std::fprintf(stderr, "testphone: the LAN client could not connect to the device\n");
            return;
        }
        int seq = 1;
        while (!stop_) {
            std::deque<std::string> batch;
            {
                std::lock_guard<std::mutex> lk(mu_);
                // The queue is emptied in one swap so that the lock is not held during the
                // exchanges with the client, and send does not wait for them.
                batch.swap(out_);
            }
            for (const std::string& m : batch) {
                Json f(cJSON_CreateObject());
                cJSON_AddStringToObject(f.get(), "op", "frame");
                cJSON_AddNumberToObject(f.get(), "seq", seq++);
                cJSON_AddNumberToObject(f.get(), "type", 32);
                cJSON_AddStringToObject(f.get(), "text", m.c_str());
                cJSON_AddStringToObject(f.get(), "enc", "local");
                // Two exchanges for each message: the client first builds the frame and returns it
                // as hex, then sends those bytes on connection 1.
                Json frame = c.ask(f.get());
                Json s(cJSON_CreateObject());
                cJSON_AddStringToObject(s.get(), "op", "send");
                cJSON_AddNumberToObject(s.get(), "id", 1);
                cJSON_AddStringToObject(s.get(), "hex", str_of(frame.get(), "hex").c_str());
                c.ask(s.get());
            }
            // The short timeout paces the loop: with nothing coming in, queued messages and the
            // stop flag are looked at about every 50 ms.
            Json r(cJSON_Parse("{\"op\":\"recv\",\"id\":1,\"timeout\":0.05,\"key\":\"local\"}"));
            Json got = c.ask(r.get());
            // Null means the client itself gave no usable answer, eof that the connection ended;
            // either way the worker finishes.
            if (!got || cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(got.get(), "eof"))) return;
            const cJSON* type = cJSON_GetObjectItemCaseSensitive(got.get(), "type");
            const std::string text = str_of(got.get(), "text");
            if (cJSON_IsNumber(type) && type->valueint == 32 && !text.empty()) on_message(text);
        }
    }

    RouteArgs a_;
    std::string local_key_;
    std::mutex mu_;
    // Filled by send on the caller's thread and emptied by the worker, both under mu_.
    std::deque<std::string> out_;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

}  // namespace

int http_call(const std::string& base, const std::string& method, const std::string& target,
              const std::string& body, std::string* answer)
{
    const std::string scheme = "http://";
    if (base.compare(0, scheme.size(), scheme) != 0) return 0;
    std::string hostport = base.substr(scheme.size());
    if (const size_t slash = hostport.find('/'); slash != std::string::npos) hostport.resize(slash);
    const size_t colon = hostport.rfind(':');
    const std::string host = colon == std::string::npos ? hostport : hostport.substr(0, colon);
    const std::string port = colon == std::string::npos ? "80" : hostport.substr(colon + 1);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return 0;
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> ai(res, freeaddrinfo);
    const int fd = socket(ai->ai_family, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    // Closes the socket on each return from here on.
    struct Fd {
        int fd;
        ~Fd() { close(fd); }
    } guard{fd};
    // The 10 seconds apply to each single send or receive, not to the whole exchange.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) return 0;
    const std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + hostport +
                            "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    // A send may take only part of the request, so the loop goes on from where the last one
    // stopped. MSG_NOSIGNAL turns a closed peer into an error return in place of SIGPIPE.
    for (size_t at = 0; at < req.size();) {
        const ssize_t n = ::send(fd, req.data() + at, req.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return 0;
        at += static_cast<size_t>(n);
    }
    std::string resp;
    char buf[4096];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        // The request asks for the connection to be closed, so its end marks the end of the
        // answer; an error or a timeout ends the loop too, and what has arrived is then parsed.
        if (n <= 0) break;
        resp.append(buf, static_cast<size_t>(n));
    }
    int code = 0;
    // %*d skips the minor version without being counted, so 1 means the status was read: "HTTP/1.1
    // 200 OK" gives 200. On failure *answer is left untouched.
    if (std::sscanf(resp.c_str(), "HTTP/1.%*d %d", &code) != 1) return 0;
    const size_t head_end = resp.find("\r\n\r\n");
    if (answer) *answer = head_end == std::string::npos ? "" : resp.substr(head_end + 4);
    return code;
}

std::unique_ptr<SignalRoute> make_route(const RouteArgs& a)
{
    // A pipe directory takes precedence: the cloud URL and the route name are then not looked at.
    if (!a.pipe.empty()) return std::make_unique<PipeRoute>(a.pipe);
    if (a.cloud.empty()) {
        std::fprintf(stderr, "testphone: --pipe DIR or --cloud URL is needed\n");
        return nullptr;
    }
    if (a.route == "mqtt" || a.route == "moto") {
        if (a.route == "moto" && a.moto_id.empty()) {
            std::fprintf(stderr, "testphone: the moto route needs --moto ID\n");
            return nullptr;
        }
        return std::make_unique<CloudRoute>(a);
    }
    if (a.route == "lan") return std::make_unique<LanRoute>(a);
    std::fprintf(stderr, "testphone: unknown route '%s'\n", a.route.c_str());
    return nullptr;
}

}  // namespace phone
