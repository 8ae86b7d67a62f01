// The start of every fuzz target over the cloud SDK: its logger keeps only
// errors and writes them nowhere, so a run measures the parser, not the log.
#pragma once

#include "uni_log.h"

namespace fuzz {

inline void QuietSdkLine(const char*) {}

}  // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    LogInit(LOG_LEVEL_ERR, 1024, fuzz::QuietSdkLine);
    return 0;
}
