// The test phone's signalling routes and what it learns before a session:
// the P2P login and the server tokens. The phone's P2P library hands each
// outgoing message to send() (tagged with the library's outbox, MQTT or
// LAN); each route carries only the messages of its own outbox, and feeds
// what the device sends back to the callback given to start().
//
//   pipe  the loopback route of the tests: DIR/phone.sig (ours, one message
//         a line), DIR/device.sig (the device's), DIR/login.json
//   mqtt  the cloud stand-in: GET URL/app/p2p for the login, POST
//         URL/app/signal passes a message to the device as MQTT protocol
//         302, GET URL/app/signal the device's protocol-302 publications
//   moto  the same with a moto id in every message's header; the device
//         answers on "/av/moto/<id>/d/<devId>"
//   lan   the login from the cloud; the messages as LAN command 32 frames
//         through the LAN test client, which connects to the device's LAN
//         port (at the address given, or the one its discovery broadcast
//         came from)
// Called by testphone.cpp.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace phone {

struct Login {
    std::string user = "admin", password, local_key;
    std::string token = "{\"ices\":[]}";  // the server tokens, a JSON object
};

struct RouteArgs {
    std::string pipe;        // pipe route
    std::string cloud;       // base URL of the cloud stand-in ("http://IP:PORT")
    std::string dev;         // device id
    std::string route = "mqtt";
    std::string moto_id;     // moto route
    std::string lan_client;  // lan route: the LAN test client program
    std::string lan_ip;      // lan route: the device's address ("": discovered)
};

enum class Outbox { kMqtt, kLan };

class SignalRoute {
public:
    using OnMessage = std::function<void(const std::string&)>;
    virtual ~SignalRoute() = default;
    // What the phone needs to log in; false when it could not be had.
    virtual bool login(Login* out) = 0;
    virtual void start(OnMessage on_message) = 0;
    virtual void send(Outbox from, const std::string& msg) = 0;
    virtual void stop() = 0;
};

// The route the arguments name; nullptr (with the reason on stderr) when
// they name none or are incomplete.
std::unique_ptr<SignalRoute> make_route(const RouteArgs& a);

// One HTTP/1.1 request to a "http://HOST:PORT" base; the status (0 when no
// answer came) and the body.
int http_call(const std::string& base, const std::string& method, const std::string& target,
              const std::string& body, std::string* answer);

}  // namespace phone
