// The camera SDK's callbacks into the door station: the P2P transfer
// layer's events (live view, live audio, clarity, talk-back speaker), the
// live-view switch behind them, and the cloud's reset and restart requests.
// P2P events run on the session threads, the listener and the streamer; the
// cloud mutex serialises them with each other and the data-point handlers.
#include <atomic>
#include <cstdint>

#include "app/bell_state.h"
#include "app/config.h"
#include "app/log.h"
#include "app/startup.h"
#include "kavo_ipc_transfer.h"
#include "services/ipc.h"
#include "services/kavo_server.h"

namespace {

constexpr const char* kTagP2p = "p2p";
constexpr const char* kTagCtrl = "ipc_ctrl";
// The ability word answered to a client's query.
constexpr uint32_t kAbilities = 7;
// LED event of a reset by the cloud.
constexpr int kLedEventReset = 6;

std::atomic<int> g_live_clarity{0};

struct CloudLock {
  CloudLock() { IPC_APP_cloud_lock(); }
  ~CloudLock() { IPC_APP_cloud_unlock(); }
  CloudLock(const CloudLock&) = delete;
  CloudLock& operator=(const CloudLock&) = delete;
};

}  // namespace

int kavo_live_clarity(void) { return g_live_clarity.load(); }

void __depereated_online_cb(int status) { APP_LOGI(kTagP2p, "p2p online status. %d\n", status); }

int KAVO_APP_Enable_Video_CB(int channel, int enable) {
  APP_LOGI(kTagCtrl, "enable video(%d) %d\n", channel, enable);
  if (enable == 0) return ipc_preview_stop(channel);
  const int ret = ipc_preview_start();
  if (ret != 0) return ret;
  return ipc_report_dev_info();
}

int __KAVO_APP_p2p_event_cb(int event, uint32_t* args) {
  APP_LOGI(kTagP2p, "p2p rev event cb=[%d] -->>\n", event);
  // A missing payload reads as zeros (and answers go nowhere).
  uint32_t none[4] = {};
  uint32_t* w = args != nullptr ? args : none;
  CloudLock lock;
  switch (event) {
    case TRANS_LIVE_VIDEO_START:
      APP_LOGI(kTagP2p, "Dbg:chn[%u] type[%d]video start\r\n", w[0], int(w[1]));
      KAVO_APP_Enable_Video_CB(int(w[0]), 1);
      break;
    case TRANS_LIVE_VIDEO_STOP:
      APP_LOGI(kTagP2p, "Dbg:chn[%u] type[%d] video stop\r\n", w[0], int(w[1]));
      KAVO_APP_Enable_Video_CB(int(w[0]), 0);
      break;
    case TRANS_LIVE_AUDIO_START:
      APP_LOGI(kTagP2p, "Dbg:chn[%u] audio start\r\n", w[0]);
      ipc_dev_mic_switch(1);
      break;
    case TRANS_LIVE_AUDIO_STOP:
      APP_LOGI(kTagP2p, "Dbg:chn[%u] audio stop\r\n", w[0]);
      ipc_dev_mic_switch(0);
      break;
    case TRANS_LIVE_VIDEO_CLARITY_SET:
      APP_LOGI(kTagP2p, "set clarity:%d, live_clarity:%d\n", int(w[0]), g_live_clarity.load());
      if (w[0] == 0 || w[0] == 1) g_live_clarity = int(w[0]);
      break;
    case TRANS_LIVE_VIDEO_CLARITY_QUERY:
      w[0] = uint32_t(g_live_clarity.load());
      APP_LOGI(kTagP2p, "query larity:%d\n", int(w[0]));
      break;
    case TRANS_LIVE_LOAD_ADJUST:
      APP_LOGI(kTagP2p, "Dbg:live quality %d -> %d\r\n", int(w[1]), int(w[2]));
      break;
    case TRANS_PLAYBACK_LOAD_ADJUST:
      APP_LOGI(kTagP2p, "Dbg:pb idx:%d quality %d -> %d\r\n", int(w[0]), int(w[1]), int(w[2]));
      break;
    // Events 8 to 15 and 19 to 23 (SD-card playback and download) are
    // handled here once SD storage exists; until then they do nothing.
    case TRANS_SPEAKER_START:
      APP_LOGI(kTagP2p, "Dbg:enbale audio speaker\r");
      ipc_dev_speaker_switch(1);
      break;
    case TRANS_SPEAKER_STOP:
      APP_LOGI(kTagP2p, "Dbg:disable audio speaker\r");
      ipc_dev_speaker_switch(0);
      break;
    case TRANS_ABILITY_QUERY:
      w[1] = kAbilities;
      break;
    case TRANS_STREAMING_START:
      APP_LOGI(kTagP2p, "Dbg:streaming start type %d\r\n", int(w[0]));
      KAVO_APP_Enable_Video_CB(0, 1);
      break;
    case TRANS_STREAMING_STOP:
      APP_LOGI(kTagP2p, "Dbg:streaming stop type %d\r\n", int(w[0]));
      KAVO_APP_Enable_Video_CB(0, 0);
      break;
    default:
      break;
  }
  return 0;
}

int IPC_APP_Reset_System_CB(int type) {
  APP_LOGI(kTagCtrl, "reset ipc success. please restart the ipc %d\n", type);
  IPC_APP_led_event(kLedEventReset);
  Config_cloud_cfg_set(0);
  Flash_flag_set(FLASH_FLAG_RESET);
  Bell_cfgSave_set(0);
  Config_para_save();
  return Chimex_reboot();
}

void IPC_APP_Restart_Process_CB(void) {
  APP_LOGI(kTagCtrl, "sdk internal restart request. please restart the ipc");
  Chimex_reboot();
}
