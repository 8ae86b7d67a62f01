// The SoC information node "/dev/morla_soc_info" of the simulated board:
// request 5 answers with the SoC's hexadecimal information text, taken from
// soc_sim_set_info() or the first line of "<root>/sim/soc_info" ("0x0"
// when neither is given).
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include "board/dev.h"
#include "board/path.h"
#include "board/ve_dev.h"
#include "board/ve_sim.h"

namespace board {
namespace {

std::mutex g_mutex;
std::optional<std::string> g_override;

std::string info_text() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_override) return *g_override;
  }
  std::ifstream in(board_path("/sim/soc_info"));
  std::string line;
  if (std::getline(in, line) && !line.empty()) return line;
  return "0x0";
}

class SocInfoDevice : public SimDevice {
 public:
  int ioctl(unsigned long request, void* arg) override {
    if (request != SOC_IOC_GET_INFO) {
      errno = ENOTTY;
      return -1;
    }
    if (arg == nullptr) {
      errno = EFAULT;
      return -1;
    }
    std::string text = info_text().substr(0, SOC_INFO_TEXT_LEN - 1);
    std::memcpy(arg, text.c_str(), text.size() + 1);
    return 0;
  }
};

const bool registered = register_device("/dev/morla_soc_info", [](const std::string&, int, int*) {
  return std::unique_ptr<SimDevice>(new SocInfoDevice());
});

}  // namespace

void soc_sim_set_info(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (text.empty()) {
    g_override.reset();
  } else {
    g_override = text;
  }
}

}  // namespace board
