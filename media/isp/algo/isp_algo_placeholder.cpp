// Entities of the algorithm slots that do nothing yet: each holds a zeroed
// parameter record of its algorithm's size, accepts its parameters and runs
// without changing the result. Each algorithm replaces its entity here with
// its own file.
#include <cstdint>
#include <cstdlib>

#include "isp_algo.h"

namespace {

struct Entity {
  void* params;
};

int set_params(void*, void*, void*) { return 0; }
int get_params(void* entity, void** params) {
  if (entity == nullptr || params == nullptr) return -1;
  *params = static_cast<Entity*>(entity)->params;
  return 0;
}
int run(void*, void*, void*) { return 0; }

const isp_algo_ops kOps = {set_params, get_params, run};

void* make(const isp_algo_ops** ops, size_t param_bytes) {
  if (ops == nullptr) return nullptr;
  auto* e = static_cast<Entity*>(std::calloc(1, sizeof(Entity)));
  if (e == nullptr) return nullptr;
  e->params = std::calloc(1, param_bytes);
  if (e->params == nullptr) {
    std::free(e);
    return nullptr;
  }
  *ops = &kOps;
  return e;
}

void destroy(void* entity) {
  if (entity == nullptr) return;
  std::free(static_cast<Entity*>(entity)->params);
  std::free(entity);
}

}  // namespace

void* iso_init(const isp_algo_ops** ops) { return make(ops, 4096); }
void iso_exit(void* e) { destroy(e); }
void* gtm_init(const isp_algo_ops** ops) { return make(ops, 1024); }
void gtm_exit(void* e) { destroy(e); }
void* pltm_init(const isp_algo_ops** ops) { return make(ops, 2048); }
void pltm_exit(void* e) { destroy(e); }
