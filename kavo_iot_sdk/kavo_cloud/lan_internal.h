// Pieces of the LAN protocol shared by its server and client table
// (lan_pro_cntl.cpp), its command handlers (lan_pro_cmd.cpp) and the
// discovery broadcast (lan_discovery.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lan_frame.h"
#include "lan_pro_cntl.h"
#include "uni_time.h"

namespace lan {

// One connected client. The socket is closed when the last holder (the
// table or a sender's snapshot) lets go of it; removal from the table only
// shuts the connection down.
struct Client {
    explicit Client(int sock) : fd(sock) {}
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    const int fd;
    TIME_T last = 0;               // under the table mutex
    std::atomic<bool> fault{false};
    std::mutex send_mu;            // one frame at a time on this socket
    Reassembler rx;                // the TCP task's alone
};
using ClientRef = std::shared_ptr<Client>;

// The current LAN key: the local key once activated, else the
// pre-activation key.
void CurrentKey(uint8_t key[16]);
// Sends one device frame to one client (payload encrypted with the
// current key when encrypt is set and n is not 0). 0, -925 for a faulty
// client, -909 when the send failed (the client is marked faulty), AES
// codes.
int SendTo(const ClientRef& c, uint32_t seq, uint32_t type, uint32_t ret, const uint8_t* p,
           size_t n, bool encrypt);
// The clients (healthy_only: those with a clear fault flag), taken under
// the table mutex.
std::vector<ClientRef> Snapshot(bool healthy_only);
// The module is up (between init and exit).
bool Up();
lan_gw_ops_t Ops();
TIME_T Now();
// Clears the token flag (each discovery tick does; the flag never holds a
// broadcast back).
void ClearTokenFlag();

// Handles one client frame (lan_pro_cmd.cpp).
void Dispatch(const ClientRef& c, const Frame& f);
// The P2P frame callback, or null.
lan_ipc_frm_cb IpcCallback();

// The discovery tick and its socket (lan_discovery.cpp).
void DiscoveryTick();
void DiscoveryClose();

}  // namespace lan
