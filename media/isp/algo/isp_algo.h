// The algorithm entity interface of the ISP context: each algorithm's init
// function stores its operations table in the slot and returns the entity;
// the context fills the entity's parameter record in place, then calls Run
// once per frame. Implemented by each algorithm under media/isp/algo/.
#pragma once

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
