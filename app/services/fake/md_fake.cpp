// Placeholder motion-detection start and stop of the camera layer: records
// the calls (motion detection is not built yet).
#include "recorder.h"
#include "services/ipc.h"

int ipc_md_start(void) {
  services_fake::record("ipc_md_start", {});
  return services_fake::result("ipc_md_start", -1);
}

int ipc_md_stop(void) {
  services_fake::record("ipc_md_stop", {});
  return services_fake::result("ipc_md_stop", 0);
}
