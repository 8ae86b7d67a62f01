// Debug dump of the active configuration's large tables (gamma, lens
// shading, first CEM, PLTM and WDR) as raw files under a directory, for
// comparing tunings off the device.
#include <cstdio>
#include <memory>

#include "board/path.h"
#include "isp_log.h"
#include "isp_tuning.h"

namespace {

struct Table {
  const char* file;
  size_t offset, bytes;  // in the configuration area
};
constexpr Table kTables[] = {
    {"gamma_tbl.bin", 59828, 30720}, {"lsc_tbl.bin", 6332, 18432},    {"cem_tbl.bin", 94952, 5888},
    {"pltm_tbl.bin", 106728, 1536},  {"wdr_tbl.bin", 108264, 16384},
};

}  // namespace

int isp_cfg_save_tables(const isp_ctx_t* ctx, const char* dir) {
  if (ctx == nullptr || dir == nullptr) return -1;
  for (const Table& t : kTables) {
    char name[256];
    std::snprintf(name, sizeof name, "%s/%s", dir, t.file);
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(board_path(name).c_str(), "wb"), std::fclose);
    if (!f || std::fwrite(ctx->cfg_area + t.offset, 1, t.bytes, f.get()) != t.bytes) {
      ISP_WARN("open %s failed!!!\n", name);
      return -1;
    }
    ISP_PRINT("save isp_ctx to %s success!!!\n", name);
  }
  return 0;
}
