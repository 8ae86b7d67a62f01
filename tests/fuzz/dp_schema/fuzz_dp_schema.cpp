// Fuzz target of the data-point schema parser: the input is the schema
// text the cloud sends at activation.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dp_schema.h"
#include "sdk_quiet_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<dp_cntl_t> dps;
    int passive = 0;
    dp_schema_parse(text.c_str(), &dps, &passive);
    return 0;
}
