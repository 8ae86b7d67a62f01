// bellcam: the door station's one long-lived program. Starts every service
// and then waits for good; on the simulated board SIGTERM or SIGINT end the
// wait and every thread is stopped and joined before the process exits.
#include <signal.h>

#include <cstring>

#include <board/path.h>
#include <board/run.h>

#include "app/ipc_thread.h"
#include "app/net_init.h"
#include "app/startup.h"
#include "app/wifi_proc.h"

namespace {

void on_stop_signal(int) { Chimex_wakeup(); }

}  // namespace

int main() {
  // Nothing is read or written before the board is known to be there.
  if (board_root_check() != 0) return 2;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  // Network bring-up starts the Wi-Fi command thread and the Ethernet DHCP
  // client; the camera layer with its cloud backend runs on the network
  // supervision thread, which is stopped ahead of the services it uses.
  // Ahead of a reboot the Wi-Fi module is unloaded by its own thread.
  ChimexHooks hooks;
  hooks.network_init = [] { Chimex_network_init(); };
  hooks.wifi_unload = [] { Wifi_cmd_send(CMD_WIFI_UNLOAD); };
  hooks.ipc_thread_create = [](bell_data* bell) { ipc_thread_create(bell); };
  Chimex_hooks_set(hooks);

  if (Chimex_start() != 0) return -1;
  Chimex_wait();
  ipc_thread_destroy();
  Chimex_stop();
  // What start-up left running on the board (the Ethernet DHCP client) goes
  // down with the program, as with a board reset.
  board_kill_children();
  return 0;
}
