// TempBoardRoot: the temporary board root of sim_root.h with a shorthand
// for host paths inside it (root / "run/reboot").
#pragma once

#include <string>

#include "sim_root.h"

class TempBoardRoot : public SimRoot {
 public:
  std::string operator/(const std::string& rel) const { return path() + "/" + rel; }
};
