/* cJSON ownership helpers of the cloud device protocol: a document owned by
 * a unique_ptr, and the unformatted text of a document. */
#ifndef IOT_JSON_H
#define IOT_JSON_H

#include <memory>
#include <string>

#include <cjson/cJSON.h>

struct IotJsonDelete {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using IotJson = std::unique_ptr<cJSON, IotJsonDelete>;

/* Unformatted text of j; empty when j is NULL or memory runs out. */
inline std::string IotJsonText(const cJSON* j)
{
    std::unique_ptr<char, void (*)(void*)> p(j != nullptr ? cJSON_PrintUnformatted(j) : nullptr,
                                             cJSON_free);
    return p ? std::string(p.get()) : std::string();
}

#endif
