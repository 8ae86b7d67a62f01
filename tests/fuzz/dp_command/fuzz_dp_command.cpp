// Fuzz target of the data-point command check: the input is the "data"
// of a DP command (from the cloud, the LAN or a cloud timer), checked
// against a schema with one DP of every kind.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dev_cntl.h"
#include "iot_json.h"
#include "smart_frame_internal.h"
#include "uni_log.h"

namespace {

void quiet(const char*) {}

const char kSchema[] =
    "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}},"
    "{\"id\":2,\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"min\":-5,\"max\":100}},"
    "{\"id\":3,\"mode\":\"rw\",\"property\":{\"type\":\"string\",\"maxlen\":8}},"
    "{\"id\":4,\"mode\":\"rw\",\"property\":{\"type\":\"enum\",\"range\":[\"low\",\"high\"]}},"
    "{\"id\":5,\"mode\":\"rw\",\"type\":\"raw\"},"
    "{\"id\":6,\"mode\":\"rw\",\"property\":{\"type\":\"bitmap\",\"maxlen\":4}},"
    "{\"id\":7,\"mode\":\"ro\",\"type\":\"file\"}]";

dev_cntl_t& Device()
{
    static dev_cntl_t* d = [] {
        auto* e = new dev_cntl_t();
        dp_schema_parse(kSchema, &e->dps, &e->has_passive);
        for (dp_cntl_t& dp : e->dps) dp.pv_stat = 3;  // unchanged values are found too
        return e;
    }();
    return *d;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    LogInit(LOG_LEVEL_ERR, 1024, quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    IotJson root(cJSON_Parse(text.c_str()));
    if (!root) return 0;
    sf::PreparedCmd out;
    sf::PrepareCmd(&Device(), root.get(), &out);
    return 0;
}
