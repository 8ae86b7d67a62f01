// ISP context: entities, load buffer, per-frame run and configuration.
#include "isp_ctx.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "isp_log.h"
#include "isp_settings.h"
#include "isp_tuning.h"

// Owns the single ISP context and drives it from set-up through the per-frame run to tear-down.
// Set-up creates the algorithm entities, the load buffer and finally the mutex; configuration then
// needs the sensor attributes and turns the configuration area into module bits and algorithm
// parameters. Each run applies pending settings, lets the algorithms work one after another on the
// decoded statistics, gathers their results in module_cfg and passes that to the hardware layer at
// the end. The run, the statistics decoding and the configuration calls hold the context mutex, so
// they do not overlap.
isp_ctx_t isp_ctx[1];

// The area holds 33279 words, so 33278 is the last valid index. Anything beyond it, or a null
// context, reads as 0, which the enable switches take as off.
uint32_t isp_cfg_word(const isp_ctx_t* ctx, size_t n) {
  if (ctx == nullptr || 4 * n + 4 > ISP_CFG_AREA_SIZE) return 0;
  uint32_t w;
  std::memcpy(&w, ctx->cfg_area + 4 * n, 4);
  return w;
}

namespace {

// Configuration switches (settings block words) used by the run.
constexpr size_t kCfgAfsEnable = 23, kCfgLscEnable = 29, kCfgMscEnable = 30, kCfgWord47 = 47, kCfgGtmRun = 49,
                 kCfgPltmEnable = 51, kCfgWdrEnable = 52;

// Default register image: (byte offset, value, count of equal words).
struct RegRun {
  uint32_t off, value, count;
};
// Bytes not covered by a run stay zero. A run writes consecutive words: 16 words from 0x770 end at
// 0x7AC, and the next entry continues at 0x7B0. Offsets must stay below the 4096-byte image they
// are expanded into.
constexpr RegRun kDefaultImage[] = {
    {0x000, 0x173, 1}, {0x004, 0x530000, 1}, {0x008, 0xFFF00000, 1}, {0x030, 0x1F01BA90, 2},
    {0x038, 0x1F018000, 1}, {0x040, 0x1451, 1}, {0x048, 0x8000010A, 1}, {0x064, 0x1F0010, 1},
    {0x084, 0x4224, 1}, {0x0B0, 0x1CE01CD, 1}, {0x0B4, 0xFFFF, 1}, {0x0FC, 0xCC0, 1},
    {0x104, 0x200020, 2}, {0x1B0, 0xA0, 1}, {0x1E0, 0x4380780, 2}, {0x1EC, 0x200020, 2},
    {0x200, 0xF000200, 1}, {0x204, 0x1390010, 1}, {0x208, 0x3C0C00, 1}, {0x260, 0x4000804, 1},
    {0x270, 0x136003C, 1}, {0x274, 0x106, 1}, {0x278, 0x5040, 1}, {0x2A0, 0xB4C8DC, 1},
    {0x2A4, 0x1C181410, 1}, {0x2A8, 0x203040, 1}, {0x2AC, 0x8360410A, 1}, {0x2D0, 0x1F1F1FFF, 1},
    {0x2D4, 0x20000, 1}, {0x2D8, 0xFF00FF, 1}, {0x2DC, 0x1900FF, 1}, {0x340, 0x200020, 2},
    {0x360, 0x4000400, 2}, {0x370, 0x1000100, 2}, {0x378, 0xFFF, 1}, {0x390, 0x30000000, 1},
    {0x3B0, 0x40070F01, 1}, {0x3B4, 0xFCFF0080, 1}, {0x3B8, 0x1F173C2D, 1}, {0x3BC, 0x1845C8, 1},
    {0x400, 0x80, 1}, {0x420, 0x800080, 2}, {0x428, 0x41F0404, 1}, {0x430, 0x140, 1},
    {0x434, 0x1F1F0018, 1}, {0x438, 0x400040, 2}, {0x470, 0x10, 1}, {0x490, 0x484, 1},
    {0x4B0, 0x208100A0, 1}, {0x4B4, 0x42CC00AB, 1}, {0x4B8, 0x8700F0, 1}, {0x4BC, 0x1E50111, 1},
    {0x4C0, 0xFFDFFBFF, 1}, {0x4C4, 0x100, 3}, {0x4D0, 0x5100, 1}, {0x4D4, 0xF2D33B98, 1},
    {0x520, 0x2040107, 1}, {0x524, 0x7680064, 1}, {0x528, 0x1C206D6, 1}, {0x52C, 0x68701C2, 1},
    {0x530, 0x7B7, 1}, {0x534, 0x2000040, 1}, {0x538, 0x200, 1}, {0x600, 0xF0013, 1},
    {0x610, 0x1080000, 1}, {0x614, 0x8600F0, 1}, {0x61C, 0x39CCF1AC, 1}, {0x620, 0x29391, 1},
    {0x624, 0x107CA5BD, 1}, {0x628, 0x37E52759, 1}, {0x62C, 0x2D0035, 1}, {0x630, 0xC5027B, 1},
    {0x634, 0x4D009D, 1}, {0x638, 0x710088, 1}, {0x63C, 0x2FB00511, 1}, {0x640, 0x2CC00414, 1},
    {0x66C, 0xF0, 1}, {0x690, 0xFF00FF, 1}, {0x694, 0xFF, 1}, {0x698, 0xF0013, 1},
    {0x6C0, 0x80008, 1}, {0x6E0, 0x8, 1}, {0x770, 0x80008, 16}, {0x7B0, 0x8, 1},
    {0x7B4, 0x80008, 16}, {0x7F4, 0x8, 1}, {0x7F8, 0x80008, 16}, {0x838, 0x8, 1},
    {0x86C, 0x1000100, 74}, {0x994, 0x80808080, 9}, {0x9B8, 0x80008, 16}, {0x9F8, 0x8, 1},
    {0x9FC, 0x80008, 16}, {0xA3C, 0x8, 1}, {0xA40, 0x80008, 16}, {0xA80, 0x8, 1},
    {0xA84, 0x80008, 16}, {0xAC4, 0x8, 1},
};

// Accepts a context without a mutex, because isp_ctx_algo_init makes it last and isp_ctx_algo_exit
// may follow an init that failed earlier.
void lock(isp_ctx_t* ctx) {
  if (ctx->mutex) ctx->mutex->lock();
}
void unlock(isp_ctx_t* ctx) {
  if (ctx->mutex) ctx->mutex->unlock();
}

// Fills one algorithm slot: init returns the entity and sets the operations table, and both are
// required. GetParams is optional; without it param stays null, and the code that writes
// parameters skips the slot.
template <typename Slot>
bool create(Slot& slot, void* (*init)(const isp_algo_ops**), const char* what, isp_ctx_t* ctx) {
  // Cleared first, so that an init which leaves the pointer alone is recognised as a failure
  // instead of passing with the table of an earlier set-up.
  slot.ops = nullptr;
  slot.entity = init(&slot.ops);
  if (slot.entity == nullptr || slot.ops == nullptr) {
    isp::log_line("[ISP_ERR]%s, line: %d,%s Entity is BUSY or NULL!\n", "isp_ctx_algo_init", __LINE__, what);
    return false;
  }
  slot.param = nullptr;
  if (slot.ops->GetParams) slot.ops->GetParams(slot.entity, &slot.param);
  // Every parameter record carries the register-tables-ready word second.
  if (slot.param) std::memcpy(static_cast<uint8_t*>(slot.param) + 4, &ctx->module_cfg.tables_ready, 4);
  return true;
}

// Writes word `i` of a slot's parameter record (the records are the
// algorithms'; the context fills the fields it owns in place).
void put_param(void* param, size_t i, uint32_t v) {
  if (param) std::memcpy(static_cast<uint8_t*>(param) + 4 * i, &v, 4);
}

// Integer square root, rounded down, found one binary digit at a time without floating point. For
// 10, bit starts at 4: r becomes 4 and v 6; with bit 1, v becomes 1 and r 3, which is the result.
// For 0 the first loop shifts bit down to 0 and the result is 0.
uint32_t isqrt(uint64_t v) {
  uint64_t r = 0, bit = 1ull << 62;
  while (bit > v) bit >>= 2;
  while (bit) {
    if (v >= r + bit) {
      v -= r + bit;
      r = (r >> 1) + bit;
    } else {
      r >>= 1;
    }
    bit >>= 2;
  }
  return static_cast<uint32_t>(r);
}

}  // namespace

// Puts the load buffer into its default state and registers it for this ISP. An existing buffer is
// reused, so calling this again resets the contents without allocating. The caller must have set
// isp_id, since it selects the mapping.
int __isp_alloc_reg_tbl(isp_ctx_t* ctx) {
  uint8_t image[4096] = {};
  for (const RegRun& r : kDefaultImage)
    for (uint32_t i = 0; i < r.count; ++i) std::memcpy(image + r.off + 4 * i, &r.value, 4);
  if (ctx->load_reg_base == nullptr) {
    if (board::devmem_alloc(78400, 4096, &ctx->load_blk) != 0) {
      ISP_ERR("load_reg_base alloc failed, no memory!");
      return -1;
    }
    ctx->load_reg_base = static_cast<uint8_t*>(ctx->load_blk.host);
  }
  // The whole buffer is cleared, but only its first 4096 bytes receive register defaults; the
  // remaining 74304 bytes start as zero.
  std::memset(ctx->load_reg_base, 0, 78400);
  std::memcpy(ctx->load_reg_base, image, sizeof image);
  ctx->module_cfg.isp_id = ctx->isp_id;
  ctx->module_cfg.tables_ready = 1;
  isp_map_reg_addr(ctx->isp_id, ctx->load_reg_base);
  return 0;
}

// Creates the entities in a fixed order and stops at the first failure; those already made stay in
// their slots for isp_ctx_algo_exit. The hooks are kept by pointer, so the structure must outlive
// the context's use of it.
int isp_ctx_algo_init(isp_ctx_t* ctx, const isp_ctx_hooks* hooks) {
  if (ctx == nullptr) return -1;
  if (!create(ctx->iso, iso_init, "ISO", ctx) || !create(ctx->afs, afs_init, "AFS", ctx) ||
      !create(ctx->awb, awb_init, "AWB", ctx) || !create(ctx->ae, ae_init, "AE", ctx) ||
      !create(ctx->gtm, gtm_init, "GTM", ctx) || !create(ctx->pltm, pltm_init, "PLTM", ctx))
    return -1;
  ctx->hooks = hooks;
  ctx->flicker_mode = 3;
  std::fill(std::begin(ctx->frame_cnt), std::end(ctx->frame_cnt), 0);
  if (__isp_alloc_reg_tbl(ctx) != 0) return -1;
  // An existing mutex is kept, so a repeated init does not replace one that another thread may
  // hold.
  if (ctx->mutex == nullptr) ctx->mutex = new (std::nothrow) std::mutex();
  return ctx->mutex ? 0 : -1;
}

// Releases what isp_ctx_algo_init made. The mutex is destroyed at the end, so other threads must
// have stopped using the context before this call; the lock alone cannot protect a thread still
// waiting on it.
int isp_ctx_algo_exit(isp_ctx_t* ctx) {
  if (ctx == nullptr) return 0;
  lock(ctx);
  afs_exit(ctx->afs.entity);
  awb_exit(ctx->awb.entity);
  ae_exit(ctx->ae.entity);
  gtm_exit(ctx->gtm.entity);
  pltm_exit(ctx->pltm.entity);
  iso_exit(ctx->iso.entity);
  // With the entities null, run_slot refuses the slots even though their ops pointers remain set.
  ctx->afs.entity = ctx->awb.entity = ctx->ae.entity = ctx->gtm.entity = ctx->pltm.entity = ctx->iso.entity = nullptr;
  ctx->afs.param = ctx->awb.param = ctx->ae.param = ctx->gtm.param = ctx->pltm.param = ctx->iso.param = nullptr;
  if (ctx->load_reg_base) board::devmem_free(ctx->load_blk.phys);
  ctx->load_reg_base = nullptr;
  ctx->load_blk = board::DevMemBlock();
  isp_map_reg_addr(ctx->isp_id, nullptr);
  unlock(ctx);
  delete ctx->mutex;
  ctx->mutex = nullptr;
  return 0;
}

// Decodes under the same mutex as isp_ctx_run, so a run sees either the old statistics or the new
// ones, not a mixture.
int isp_ctx_stats_process(isp_ctx_t* ctx, const void* stats) {
  if (ctx == nullptr) return -1;
  std::lock_guard<std::mutex> guard(*ctx->mutex);
  return isp_stats_decode(ctx, stats);
}

namespace {

// A slot that is not set up gives -1 and its result is left untouched. The callers here ignore the
// return value, so the frame goes on with the result the slot already holds.
int run_slot(void* entity, const isp_algo_ops* ops, void* input, void* result) {
  if (entity == nullptr || ops == nullptr || ops->Run == nullptr) return -1;
  return ops->Run(entity, input, result);
}

void call_hook(isp_ctx_t* ctx, int (*hook)(isp_ctx_t*, void*), void* result) {
  if (ctx->hooks && hook) hook(ctx, result);
}

// Copies the AE result into the output block and derives the frame rate from the sensor timing,
// using 30 when a timing value is missing. With hts 2200, vts 1125 and pclk 74250000 the rate is
// 30 and frame_ms 33.
void ae_output(isp_ctx_t* ctx) {
  const ae_result_t& r = ctx->ae.result;
  isp_ae_output& o = ctx->ae_out;
  // Saved before it is overwritten: the rate is computed from the previous exposure. The value
  // counts sixteenths of a line, so 36000 means 2250 lines; that exceeds a vts of 1125 and halves
  // 30 frames per second to 15.
  const int32_t prev_lines = o.exp_lines;
  o.exp_lines = r.EXP_LINES;
  o.again = r.AGAIN;
  o.dgain = r.DGAIN;
  o.tgain = r.TGAIN;
  o.word4 = r.EXP_TIME;
  o.word5 = r.LV;
  const isp_sensor_attr& s = ctx->sensor_info;
  int64_t fps = 30;
  if (s.hts != 0 && s.vts != 0 && s.pclk != 0) {
    const int64_t frame_len = std::max<int64_t>(s.vts, prev_lines / 16);
    fps = s.pclk / (static_cast<int64_t>(s.hts) * std::max<int64_t>(1, frame_len));
  }
  // The lower limit of 1 also keeps the division on the next line from dividing by zero.
  o.fps = static_cast<int32_t>(std::clamp<int64_t>(fps, 1, 1000));
  o.frame_ms = 1000 / o.fps;
  o.word6 = r.tbl_idx;
  o.stable = r.ae_state == 2 ? 1 : 0;
  o.byte0 = r.backlight_weight;
  o.lv_adj = r.LV_adj;
}

}  // namespace

// One frame of processing. Settings come first so that the algorithms see them, and the hardware
// update comes last so that it gets a complete module_cfg. Hooks run directly after their
// algorithm and before its result is copied on, so a change a hook makes to the result takes
// effect in the same frame.
int isp_ctx_run(isp_ctx_t* ctx) {
  if (ctx == nullptr || ctx->mutex == nullptr) return -1;
  std::lock_guard<std::mutex> guard(*ctx->mutex);
  isp_apply_changes(ctx);
  // AE
  isp_ctx_ae_frame(ctx);
  run_slot(ctx->ae.entity, ctx->ae.ops, ctx->ae.input, &ctx->ae.result);
  if (ctx->hooks) call_hook(ctx, ctx->hooks->after_ae, &ctx->ae.result);
  ae_output(ctx);
  config_gamma(ctx);
  config_digital_gain(ctx, ctx->ae.result.DGAIN);
  config_wdr(ctx, 0);
  config_motion(ctx);
  // ISO
  put_param(ctx->iso.param, 2, static_cast<uint32_t>(ctx->frame_cnt[FRM_ISO]));
  put_param(ctx->iso.param, 3, 130u | 25u << 16);
  put_param(ctx->iso.param, 4, 30u);
  run_slot(ctx->iso.entity, ctx->iso.ops, nullptr, ctx->iso.result);
  ctx->iso.input = ctx->iso.result[0];
  // GTM
  if (isp_cfg_word(ctx, kCfgGtmRun)) {
    put_param(ctx->gtm.param, 2, static_cast<uint32_t>(ctx->frame_cnt[FRM_GTM]));
    put_param(ctx->gtm.param, 3, isp_cfg_word(ctx, kCfgWdrEnable) ? 1u : 0u);
    uint32_t group = 0;
    if (ctx->gtm.ops && ctx->gtm.ops->SetParams && ctx->gtm.param) {
      // Word 0 of a parameter record selects the group for SetParams. The call is repeated each
      // frame because the frame count and WDR word written above change in the record, and this
      // hands them to the entity.
      std::memcpy(ctx->gtm.param, &group, 4);
      ctx->gtm.ops->SetParams(ctx->gtm.entity, ctx->gtm.param, ctx->gtm.result);
    }
    run_slot(ctx->gtm.entity, ctx->gtm.ops, ctx->gtm.input, ctx->gtm.result);
  }
  // PLTM
  if (isp_cfg_word(ctx, kCfgPltmEnable)) {
    put_param(ctx->pltm.param, 2, static_cast<uint32_t>(ctx->frame_cnt[FRM_AE]));
    run_slot(ctx->pltm.entity, ctx->pltm.ops, ctx->pltm.input, ctx->pltm.result);
    if (ctx->hooks) call_hook(ctx, ctx->hooks->after_pltm, ctx->pltm.result);
    std::memcpy(ctx->module_cfg.pltm_table, ctx->pltm.result, sizeof ctx->module_cfg.pltm_table);
    // The PLTM result is one byte block: the table fills the first 1536 bytes and the integer
    // values follow it.
    std::memcpy(ctx->module_cfg.pltm_values, ctx->pltm.result + 1536, sizeof ctx->module_cfg.pltm_values);
    ISP_LIB_DBG(0x1000,
                "oripic_ratio = %d, tr_order = %d. last_order_ratio = %d, cal_en = %d, frm_sm_en = %d.\n",
                ctx->module_cfg.pltm_values[0], ctx->module_cfg.pltm_values[1], ctx->module_cfg.pltm_values[2],
                ctx->module_cfg.pltm_values[3], ctx->module_cfg.pltm_values[4]);
  }
  // Anti-flicker
  if (isp_cfg_word(ctx, kCfgAfsEnable)) {
    isp_ctx_afs_frame(ctx);
    run_slot(ctx->afs.entity, ctx->afs.ops, ctx->afs.input, ctx->afs.result);
    if (ctx->hooks) call_hook(ctx, ctx->hooks->after_afs, ctx->afs.result);
    std::memcpy(&ctx->flicker_detected, ctx->afs.result, 4);
  }
  // AWB
  isp_ctx_awb_frame(ctx);
  run_slot(ctx->awb.entity, ctx->awb.ops, ctx->awb.input, &ctx->awb.result);
  if (ctx->hooks) call_hook(ctx, ctx->hooks->after_awb, &ctx->awb.result);
  const bool wdr = isp_cfg_word(ctx, kCfgWdrEnable) != 0;
  for (int i = 0; i < 4; ++i) {
    const uint16_t g = ctx->awb.result.wb_gain[i];
    // With WDR on, the gain goes through a square root that keeps 256 fixed: 1024 becomes 512. The
    // largest input, 65535, gives 4095, so the result fits 16 bits.
    ctx->module_cfg.wb_gain[i] = wdr ? static_cast<uint16_t>(isqrt(static_cast<uint64_t>(g) * 256)) : g;
  }
  // The gains AWB produced, for the next decode.
  std::memcpy(ctx->stats_block + ISP_STATS_BLOCK_SIZE - 6144 - 28 - 8, ctx->awb.result.wb_gain, 8);
  if (isp_cfg_word(ctx, kCfgLscEnable)) config_lsc_table(ctx, ctx->last_af_pos);
  if (isp_cfg_word(ctx, kCfgMscEnable)) config_msc_table(ctx, ctx->last_af_pos);
  config_color_matrix(ctx);
  ctx->module_cfg.word_1023 = isp_cfg_word(ctx, kCfgWord47) ? 1023 : 0;
  isp_hardware_update(&ctx->module_cfg);
  // Counted after the work, so the first run following isp_ctx_algo_init shows the algorithms a
  // count of 0.
  for (uint64_t& c : ctx->frame_cnt) ++c;
  return 0;
}

namespace {

// Module bits driven by the settings block's enable switches (words 23..53).
struct SwitchBit {
  size_t word;
  uint32_t bit;
};
// Words 47 and 49 are absent because they drive no module bit; isp_ctx_run reads them directly.
constexpr SwitchBit kSwitches[] = {
    {23, 0x10000}, {24, 0x400}, {25, 0x400000}, {26, 0x10}, {27, 0x2000}, {28, 0x8000}, {29, 0x100},
    {30, 0x20000000}, {31, 0x200}, {32, 0x1000}, {33, 0x1}, {34, 0x800}, {35, 0x40}, {36, 0x20000},
    {37, 0x40000}, {38, 0x100000}, {39, 0x80}, {40, 0x8}, {41, 0x2000000}, {42, 0x20}, {43, 0x800000},
    {44, 0x8000000}, {45, 0x10000000}, {46, 0x1000000}, {48, 0x2}, {50, 0x80000}, {51, 0x4000},
    {52, 0x4}, {53, 0x200000},
};

// Hands the configuration to the ISO, AE, AWB and GTM entities. The tuning calls fill the AE and
// AWB records and so must precede their SetParams. ISO also runs at once, which refreshes its
// result without waiting for the next frame. The caller holds the mutex.
void set_entity_params(isp_ctx_t* ctx) {
  auto apply = [](void* entity, const isp_algo_ops* ops, void* param, void* result, uint32_t group) {
    if (entity == nullptr || ops == nullptr || ops->SetParams == nullptr || param == nullptr) return;
    std::memcpy(param, &group, 4);
    ops->SetParams(entity, param, result);
  };
  apply(ctx->iso.entity, ctx->iso.ops, ctx->iso.param, ctx->iso.result, 0);
  run_slot(ctx->iso.entity, ctx->iso.ops, nullptr, ctx->iso.result);
  isp_ctx_ae_tuning(ctx);
  apply(ctx->ae.entity, ctx->ae.ops, ctx->ae.param, &ctx->ae.result, 0);
  apply(ctx->ae.entity, ctx->ae.ops, ctx->ae.param, &ctx->ae.result, 1);
  isp_ctx_awb_tuning(ctx);
  apply(ctx->awb.entity, ctx->awb.ops, ctx->awb.param, &ctx->awb.result, 0);
  apply(ctx->gtm.entity, ctx->gtm.ops, ctx->gtm.param, ctx->gtm.result, 0);
}

}  // namespace

// Brings the context from a loaded configuration to a first hardware update. It needs a successful
// isp_ctx_algo_init and the sensor attributes; a height of 0 is taken as attributes not yet filled
// in.
int isp_ctx_config_init(isp_ctx_t* ctx) {
  if (ctx == nullptr || ctx->mutex == nullptr) return -1;
  std::lock_guard<std::mutex> guard(*ctx->mutex);
  if (ctx->sensor_info.height == 0) {
    ISP_ERR("sensor attribute is not init.\n");
    return -1;
  }
  isp_settings_defaults(ctx);
  uint32_t bits = 0x40000000u | 0x4000000u;  // RGB2YUV and MODE are always on
  for (const SwitchBit& s : kSwitches)
    if (isp_cfg_word(ctx, s.word)) bits |= s.bit;
  // A sensor in WDR mode forces on the modules of switch words 32 and 31, whatever the
  // configuration says.
  if (ctx->sensor_info.wdr_mode) bits |= 0x1000u | 0x200u;
  ctx->module_cfg.module_enable = bits;
  isp_cfg_apply(ctx);
  set_entity_params(ctx);
  // Marks every settings group as changed except brightness, contrast and attribute 8, which gives
  // 0xFFFFF5EF; with ir_flag 1 hue is left out too, giving 0xFFFFF1EF. The store replaces any bits
  // still pending.
  uint32_t change = ~(ISP_CHANGE_BRIGHT | ISP_CHANGE_CONTRAST | ISP_CHANGE_ATTR8);
  if (ctx->ir_flag == 1) change &= ~ISP_CHANGE_HUE;
  ctx->isp_3a_change_flags.store(change);
  isp_apply_changes(ctx);
  isp_hardware_update(&ctx->module_cfg);
  std::fill(std::begin(ctx->status_words), std::end(ctx->status_words), 0);
  return 0;
}

// Applies a changed configuration to a running context. Unlike isp_ctx_config_init it does not
// call for the user defaults or a hardware update; the next isp_ctx_run makes that update.
int isp_ctx_update(isp_ctx_t* ctx) {
  if (ctx == nullptr || ctx->mutex == nullptr) return -1;
  std::lock_guard<std::mutex> guard(*ctx->mutex);
  isp_cfg_apply(ctx);
  set_entity_params(ctx);
  return 0;
}

int isp_ctx_set_fps(isp_ctx_t* ctx, int fps) {
  if (ctx == nullptr || ctx->mutex == nullptr) return -1;
  std::lock_guard<std::mutex> guard(*ctx->mutex);
  // The working tables' exposure limits double as frame-rate limits: a
  // faster sensor mode raises them, a slower one never lowers them.
  if (ae_tbl* tbl = ae_working_tbls(ctx->ae.entity)) {
    for (int t = 0; t < AE_WORKING_TBLS; ++t) {
      // Limits the stored length to 0..10 rows before it is used as a loop bound.
      const int rows = std::clamp(tbl[t].length, 0, 10);
      for (int r = 0; r < rows; ++r) {
        ae_tbl_row& row = tbl[t].rows[r];
        // At 60 fps a limit of 30 becomes 60, while one of 120 stays.
        row.min_exp = std::max(row.min_exp, fps);
        row.max_exp = std::max(row.max_exp, fps);
      }
    }
  }
  if (ctx->ae.entity && ctx->ae.ops && ctx->ae.ops->SetParams && ctx->ae.param) {
    // Both AE groups are set again after the tables have been raised, in the same order as in
    // set_entity_params.
    for (uint32_t group : {0u, 1u}) {
      std::memcpy(ctx->ae.param, &group, 4);
      ctx->ae.ops->SetParams(ctx->ae.entity, ctx->ae.param, &ctx->ae.result);
    }
  }
  return 0;
}

// Prints the first 1024 bytes of the load buffer in memory, not the hardware registers, as 64
// lines of four words. Without a buffer it prints nothing.
void isp_ctx_dump_regs(isp_ctx_t* ctx) {
  if (ctx == nullptr || ctx->load_reg_base == nullptr) return;
  isp::log_line("dump ISP%d regs :\n", ctx->isp_id);
  for (uint32_t off = 0; off < 1024; off += 16) {
    uint32_t w[4];
    std::memcpy(w, ctx->load_reg_base + off, sizeof w);
    isp::log_line("0x%08x:  0x%08x, 0x%08x, 0x%08x, 0x%08x, \n", off, w[0], w[1], w[2], w[3]);
  }
}
