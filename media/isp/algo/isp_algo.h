// The algorithm entity interface of the ISP context: each algorithm's init
// function stores its operations table in the slot and returns the entity;
// the context fills the entity's parameter record in place, then calls Run
// once per frame. Implemented by each algorithm under media/isp/algo/.
#pragma once

#include <cstdint>

struct isp_algo_ops {
  int (*SetParams)(void* entity, void* params, void* result);
  int (*GetParams)(void* entity, void** params);
  int (*Run)(void* entity, void* input, void* result);
};

// Entity constructors and destructors, one pair per algorithm.
void* iso_init(const isp_algo_ops** ops);
void iso_exit(void* entity);
void* afs_init(const isp_algo_ops** ops);
void afs_exit(void* entity);
void* awb_init(const isp_algo_ops** ops);
void awb_exit(void* entity);
void* ae_init(const isp_algo_ops** ops);
void ae_exit(void* entity);
void* gtm_init(const isp_algo_ops** ops);
void gtm_exit(void* entity);
void* pltm_init(const isp_algo_ops** ops);
void pltm_exit(void* entity);

// One AE exposure table (the shape of the P-line): rows of exposure range
// (denominators x of 1/x s, so also frame-rate limits), total gain range
// (1/256) and f-number range (1/100); `length` rows are in use.
struct ae_tbl_row {
  int32_t min_exp, max_exp;
  int32_t min_gain, max_gain;
  int32_t min_fno, max_fno;
};
struct ae_tbl {
  ae_tbl_row rows[10];
  int32_t length;
  int32_t reserved;
  int32_t time_unit;
};
static_assert(sizeof(ae_tbl) == 252, "AE table size");
constexpr int AE_WORKING_TBLS = 3;

// The AE entity's three working exposure tables (null for a null entity).
ae_tbl* ae_working_tbls(void* ae_entity);
