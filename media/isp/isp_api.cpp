// The ISP library's API: bring-up, the server thread, queries, tear-down.
#include "isp/isp.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "isp_ctx.h"
#include "isp_dev.h"
#include "isp_events.h"
#include "isp_log.h"
#include "isp_settings.h"
#include "isp_tuning.h"

namespace {

// Brings the ISP up and down for several users and answers queries in between, with this record as
// the shared state. The first isp_init opens the media device, loads a configuration and sets up
// the algorithms and tuning; further calls just raise init_cnt. isp_run then starts the server
// thread on the device, isp_stop asks it to end, and the isp_exit that brings the count to zero
// joins it and tears the rest down. Queries look the device up here and read through the context
// bound to it. Set-up, tear-down, reset and update hold the frame mutex.
isp_lib_context media_params;

int hook_nop(isp_ctx_t*, void*) { return 0; }
const isp_ctx_hooks kHooks = {hook_nop, hook_nop, hook_nop, hook_nop, hook_nop, hook_nop};

// True from just before the thread is created until its loop has returned.
// media_params.thread_running means something else: a thread was created and not yet joined, which
// stays true after the loop ends by itself.
std::atomic<bool> thread_active{false};

// Returns null both for an id out of range and for a device that is not open, so callers test one
// result. The caller passes its own name for the log line.
isp_dev* device(int id, const char* func) {
  isp_dev* dev = (id >= 0 && id < HW_ISP_DEVICE_NUM) ? media_params.dev[id] : nullptr;
  if (dev == nullptr) isp::log_line("[ISP_ERR]%s, line: %d,isp%d device is NULL!\n", func, __LINE__, id);
  return dev;
}

// Clearing the flag after the loop returns is what lets a later isp_run start a new thread.
void* thread_main(void* arg) {
  __isp_thread(arg);
  thread_active.store(false);
  return nullptr;
}

// isp_reset assembles the newly selected configuration here and then copies it over the context's
// area in one step. It is shared, so use it with the frame mutex held.
uint8_t cfg_scratch[ISP_CFG_AREA_SIZE];

}  // namespace

int isp_print_version(void) {
  ISP_PRINT(">>>>>>>>>>>>>>>>>>>> ISP VERSION INFO <<<<<<<<<<<<<<<<<<<\nIPCORE: ISP%d\nbranch: %s\ncommit: %s\ndate  : %s\nauthor: %s\n",
            521, "isp521-ipc", "bellcam", __DATE__, "bellcam");
  isp::log_line("--------------------------------------------------------\n");
  return 0;
}

// Writes "ISP521" and its terminator, so the caller's buffer needs at least 7 bytes.
int isp_get_version(char* version) {
  if (version == nullptr) return -1;
  std::sprintf(version, "ISP%d", 521);
  ISP_PRINT("ISP Version: ISP%d", 521);
  return 0;
}

int isp_init(int id) {
  if (id != 0) return -1;
  // The old count decides: the first call sees 0 and goes on, a second sees 1 and returns success
  // without touching the device. The failure paths below put the count back to 0 so that a later
  // call tries the whole set-up again.
  if (media_params.init_cnt++ != 0) return 0;
  // A capture thread may already stamp frames with the exposure result:
  // it reads the device and its context under this mutex.
  std::lock_guard<std::mutex> frame(isp_frame_mutex(id));
  // isp_exit leaves the media device open, so a new bring-up closes the old handle before opening
  // a fresh one.
  if (media_params.mdev) media_close(media_params.mdev);
  media_params.mdev = media_open("/dev/media0", 0);
  if (media_params.mdev == nullptr) {
    ISP_ERR("isp%d update media entity and links failed!\n", id);
    media_params.init_cnt = 0;
    return -1;
  }
  int ret = isp_dev_open(&media_params, id);
  if (ret != 0) {
    media_params.init_cnt = 0;
    return ret;
  }
  isp_dev* dev = device(id, __func__);
  if (dev == nullptr) {
    media_params.init_cnt = 0;
    return -1;
  }
  isp_ctx_t* ctx = &isp_ctx[id];
  isp_dev_register(dev, &isp_dev_ops_table);
  isp_dev_bind_ctx(dev, ctx);
  ctx->isp_id = id;
  isp_sensor_otp_init(dev);
  isp_sensor_cfg_init(dev);
  // The flags must be set before isp_cfg_find, which matches a row on them together with the
  // sensor's name, size and frame rate. IR starts off; isp_reset can switch it on.
  media_params.isp_wdr_flag = static_cast<int>(ctx->sensor_info.wdr_mode);
  media_params.isp_ir_flag = 0;
  ctx->ir_flag = 0;
  isp_cfg_find(ctx->cfg_area, dev->sensor.info.name, ctx->sensor_info.width, ctx->sensor_info.height,
               ctx->sensor_info.fps, media_params.isp_wdr_flag, media_params.isp_ir_flag,
               media_params.isp_cfg_override, id);
  if (isp_ctx_algo_init(ctx, &kHooks) != 0) {
    media_params.init_cnt = 0;
    return -1;
  }
  tuning[id] = isp_tuning_init(dev, ctx->cfg_area);
  if (tuning[id] == nullptr) {
    ISP_ERR("error: unable to initialize isp tuning\n");
    media_params.init_cnt = 0;
    return -1;
  }
  // Reads words of the configuration, so it has to follow isp_cfg_find. The range is set when
  // either word is nonzero.
  if (isp_cfg_word(ctx, 11) || isp_cfg_word(ctx, 34)) isp_act_init_range(dev, 0, 1023);
  isp_events_reset(id);
  isp_load_reg load{ctx->load_blk.phys, ISP_LOAD_REG_SIZE};
  isp_set_load_reg(dev, &load);
  ISP_DEV_DBG(0x10000, "isp%d init end!!!\n", id);
  return 0;
}

int isp_run(int id) {
  if (id != 0) return -1;
  // With more than one isp_init outstanding, this reports success and creates no thread.
  if (media_params.init_cnt > 1) return 0;
  isp_dev* dev = device(id, __func__);
  if (dev == nullptr) return -1;
  if (thread_active.load()) return 0;  // one server thread per ISP
  // Reached when the loop ended but nobody joined it. The join frees the old thread's resources
  // before its handle is overwritten below.
  if (media_params.thread_running) {
    pthread_join(media_params.thread, nullptr);  // the previous loop has ended
    media_params.thread_running = false;
  }
  isp_events_reset(id);
  ISP_PRINT("create isp%d server thread!\n", id);
  // Set before the thread exists: if it were set afterwards, a thread that ended at once could
  // clear it first, and the late store would make later calls believe a loop is still running.
  thread_active.store(true);
  const int ret = pthread_create(&media_params.thread, nullptr, thread_main, dev);
  // pthread_create returns its error number and does not set errno, so ret goes to strerror and
  // back to the caller as a positive value.
  if (ret != 0) {
    thread_active.store(false);
    ISP_ERR("%s: %s\n", "isp_run", std::strerror(ret));
    return ret;
  }
  media_params.thread_running = true;
  pthread_setname_np(media_params.thread, "isp_thread");
  return 0;
}

// Signals the loop to end only when a single user is left, and does not wait for it. The join
// happens in isp_exit or in the next isp_run.
int isp_stop(int id) {
  if (id != 0) return -1;
  if (media_params.init_cnt == 1) isp_events_stop(id);
  return 0;
}

int isp_nop_hook(void) { return 0; }

int isp_exit(int id) {
  if (id != 0) return -1;
  if (media_params.init_cnt == 0) return 0;
  // After two isp_init calls, the first isp_exit takes the count from 2 to 1 and returns here; the
  // second reaches 0 and tears down.
  if (--media_params.init_cnt != 0) return 0;
  isp_dev* dev = device(id, __func__);
  if (dev == nullptr) return -1;
  // The thread must be gone before the context it works on is saved and released. Joining before
  // the frame mutex is taken also avoids waiting for the thread with that mutex held.
  if (media_params.thread_running) {
    isp_events_stop(id);
    pthread_join(media_params.thread, nullptr);
    media_params.thread_running = false;
  }
  std::lock_guard<std::mutex> frame(isp_frame_mutex(id));
  isp_ctx_t* ctx = &isp_ctx[id];
  // The save comes first because the calls after it take apart the tuning, the algorithms and the
  // binding between device and context.
  isp_ctx_save(ctx);
  isp_tuning_exit(dev);
  isp_ctx_algo_exit(ctx);
  isp_sensor_otp_exit(dev);
  isp_dev_unbind_ctx(dev);
  isp_dev_close(&media_params, id);
  ISP_DEV_DBG(0x10000, "isp%d exit end!!!\n", id);
  return 0;
}

// Does nothing while a user remains, yet still returns 0. Clearing the pointer keeps a second
// call, or the next isp_init, from closing the handle twice.
int isp_media_exit(void) {
  if (media_params.init_cnt == 0 && media_params.mdev) {
    media_close(media_params.mdev);
    media_params.mdev = nullptr;
  }
  return 0;
}

int isp_reset(int id, int mode) {
  if (id != 0) return -1;
  isp_dev* dev = device(id, __func__);
  if (dev == nullptr) return -1;
  isp_ctx_t* ctx = &isp_ctx[id];
  std::lock_guard<std::mutex> frame(isp_frame_mutex(id));
  // The bits only switch flags on: mode 2 followed by mode 1 leaves both flags at 1. A mode with
  // both bits clear switches both off.
  if (mode & 1) {
    media_params.isp_wdr_flag = 1;
    ISP_PRINT("ISP select wdr config");
  }
  if (mode & 2) {
    media_params.isp_ir_flag = 1;
    ISP_PRINT("ISP select ir config");
  }
  if ((mode & 3) == 0) media_params.isp_wdr_flag = media_params.isp_ir_flag = 0;
  ctx->ir_flag = media_params.isp_ir_flag;
  isp_cfg_find(cfg_scratch, dev->sensor.info.name, ctx->sensor_info.width, ctx->sensor_info.height,
               ctx->sensor_info.fps, media_params.isp_wdr_flag, media_params.isp_ir_flag,
               media_params.isp_cfg_override, id);
  std::memcpy(ctx->cfg_area, cfg_scratch, ISP_CFG_AREA_SIZE);
  // A failure here is returned to the caller, but the flags and the copied configuration stay as
  // changed above.
  const int ret = isp_tuning_reset(dev, ctx->cfg_area);
  if (ret != 0) ISP_ERR("error: unable to reset isp tuning\n");
  return ret;
}

int isp_update(int id) {
  if (id != 0) return -1;
  isp_dev* dev = device(id, __func__);
  if (dev == nullptr) return -1;
  std::lock_guard<std::mutex> frame(isp_frame_mutex(id));
  const int ret = isp_tuning_update(dev);
  if (ret != 0) ISP_ERR("error: unable to update isp tuning\n");
  return ret;
}

int isp_set_fps(int id, int fps) {
  isp_dev* dev = device(id, __func__);
  if (dev == nullptr) return -1;
  isp_sensor_set_fps(dev, fps);
  // A rate of 1 or less still goes to the sensor, while the context keeps the rate it had.
  if (fps > 1) isp_ctx_set_fps(dev->ctx, fps);
  return 0;
}

int isp_get_sensor_info(int id, isp_sensor_info* info) {
  if (id != 0 || info == nullptr) return -1;
  isp_dev* dev = device(id, __func__);
  if (dev == nullptr) return -1;
  std::memset(info, 0, sizeof *info);
  return isp_sensor_get_configs(dev, info) < 0 ? -1 : 0;
}

int isp_get_temp(int id) {
  if (id != 0) return -1;
  isp_dev* dev = device(id, __func__);
  if (dev == nullptr) return -1;
  int temp = 0;
  return isp_sensor_get_temp(dev, &temp) < 0 ? -1 : temp;
}

namespace {

// One figure of the last exposure result, read under the frame mutex (which
// the ISP's set-up and tear-down hold) and the context mutex the ISP thread
// holds while it runs the algorithms (the capture thread stamps every frame
// with these).
template <typename Field>
int ae_result_field(int id, Field field) {
  if (id != 0) return -1;
  std::lock_guard<std::mutex> frame(isp_frame_mutex(id));
  // Tested directly and not through device(), which would log an error for every frame stamped
  // while the ISP is down.
  if (media_params.dev[id] == nullptr) return -1;
  isp_ctx_t* ctx = media_params.dev[id]->ctx;
  if (ctx == nullptr) return -1;
  // Without a context mutex the frame mutex alone covers the read. When both are taken, the frame
  // mutex comes first; keep that order elsewhere to avoid a deadlock.
  if (ctx->mutex == nullptr) return static_cast<int>(ctx->ae.result.*field);
  std::lock_guard<std::mutex> guard(*ctx->mutex);
  return static_cast<int>(ctx->ae.result.*field);
}

}  // namespace

int isp_get_ctx_stat1(int id) { return ae_result_field(id, &ae_result_t::LV_adj); }

int isp_get_ctx_stat2(int id) { return ae_result_field(id, &ae_result_t::ae_state); }

int isp_stats_req(int id, void* buf) {
  if (id != 0 || buf == nullptr) return -1;
  isp_dev* dev = device(id, __func__);
  if (dev == nullptr || dev->ctx == nullptr || dev->ctx->mutex == nullptr) return -1;
  // Copies the whole block under the context mutex, so buf must hold ISP_STATS_BLOCK_SIZE bytes.
  std::lock_guard<std::mutex> guard(*dev->ctx->mutex);
  std::memcpy(buf, dev->ctx->stats_block, ISP_STATS_BLOCK_SIZE);
  return 0;
}

int isp_get_imageparams(int id, int* params) {
  if (id != 0 || params == nullptr) return -1;
  isp_dev* dev = device(id, __func__);
  if (dev == nullptr || dev->ctx == nullptr) return -1;
  params[0] = dev->ctx->settings.image_params[0];
  params[1] = dev->ctx->settings.image_params[1];
  return 0;
}

int isp_get_attr_cfg(int id, int type, void* buf) {
  if (id != 0) return -1;
  isp_dev* dev = device(id, __func__);
  if (dev == nullptr || dev->ctx == nullptr) return -1;
  return isp_attr_get(dev->ctx, type, buf);
}

int isp_set_attr_cfg(int id, int type, void* buf) {
  if (id != 0) return -1;
  isp_dev* dev = device(id, __func__);
  if (dev == nullptr || dev->ctx == nullptr) return -1;
  return isp_attr_set(dev->ctx, type, buf);
}

int isp_get_data_lengths(int* i3a_length, int* debug_length) {
  if (i3a_length == nullptr || debug_length == nullptr) return -1;
  *i3a_length = static_cast<int>(ISP_3A_SNAPSHOT_SIZE);
  *debug_length = static_cast<int>(ISP_DEBUG_SNAPSHOT_SIZE);
  ISP_PRINT("i3a_length:%d, debug_length:%d.\n", *i3a_length, *debug_length);
  // These figures and those in the next two lines are literals, so they do not follow a change of
  // the structures they name.
  ISP_PRINT("af_result_t:%d, af_param_t:%d, isp_af_stats_s:%d.\n", 448, 4976, 7172);
  ISP_PRINT("af_result_t:%d, af_param_t:%d, isp_af_stats_s:%d.\n", 12, 4824, 32768);
  ISP_PRINT("af_result_t:%d, af_param_t:%d, isp_af_stats_s:%d.\n", 24, 484, 30720);
  return 0;
}

int isp_get_3a_parameters(int id, void* buf) {
  if (id != 0 || buf == nullptr) return -1;
  isp_dev* dev = device(id, __func__);
  if (dev == nullptr || dev->ctx == nullptr) return -1;
  return isp_ctx_get_3a_snapshot(dev->ctx, buf);
}

int isp_get_debug_msg(int id, void* buf) {
  if (id != 0 || buf == nullptr) return -1;
  isp_dev* dev = device(id, __func__);
  if (dev == nullptr || dev->ctx == nullptr) return -1;
  return isp_ctx_get_debug_snapshot(dev->ctx, buf);
}

int isp_save_ctx(int id) {
  if (id != 0) return -1;
  isp_dev* dev = device(id, __func__);
  if (dev == nullptr || dev->ctx == nullptr) return -1;
  return isp_ctx_save(dev->ctx);
}

// The flag is read when a configuration is selected, in isp_init and isp_reset. One that is
// already loaded stays as it is.
int isp_cfg_override_off(void) {
  media_params.isp_cfg_override = 0;
  return 0;
}
