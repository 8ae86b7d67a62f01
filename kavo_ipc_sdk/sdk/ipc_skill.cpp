// Skills: the capability values the SDK services record at their init and
// the one upload of the skills text (quotes escaped, as it travels inside
// a JSON string of the request).
#include <string.h>

#include <mutex>
#include <string>

#include "iot_httpc.h"
#include "ipc_httpc.h"
#include "kavo_ipc_ring_buffer.h"
#include "kavo_ipc_sdk.h"
#include "uni_log.h"

namespace {

// Holds one process-wide set of capability numbers plus a free text fragment, and writes them out
// as a JSON object with a backslash before each quote. Services store values through
// kavo_ipc_skill_enable. The text getter and the upload each build the text afresh through
// Compose, under the same mutex as the setter, so a value stored later shows up in the next text.
constexpr uint32_t kSkillNum = 10;
constexpr uint32_t kFreeText = 6;
constexpr size_t kFreeTextMax = 512;
constexpr size_t kTextMax = 1023;

struct Skills {
    std::mutex mu;
    int value[kSkillNum] = {};
    std::string text;
};
Skills& TheSkills()
{
    static Skills s;
    return s;
}

// The members in the order of the text, by skill number.
struct Member {
    uint32_t skill;
    const char* name;
};
const Member kOrder[] = {{3, "aiDetect"},        {5, "cloudGW"},      {0, "cloudStorage"},
                         {7, "doorbellStorage"}, {4, "localStorage"}, {2, "lowPower"},
                         {1, "webrtc"},          {8, "p2p"},          {9, "px"}};

// Takes a piece whole or refuses it, so a text over the limit fails instead of ending in half a
// member.
bool Append(std::string* out, const std::string& piece)
{
    if (out->size() + piece.size() > kTextMax) {
        PR_ERR("skill buf is not enough\n");
        return false;
    }
    *out += piece;
    return true;
}

bool Compose(std::string* out)
{
    Skills& s = TheSkills();
    std::lock_guard<std::mutex> lk(s.mu);
    out->clear();
    if (!Append(out, "{\\\"sdk_version\\\":\\\"" IPC_SDK_VERSION "\\\"")) return false;
    for (const Member& m : kOrder) {
        // A value of 0 counts as not recorded, and the member is left out of the text.
        if (s.value[m.skill] == 0) continue;
        const std::string piece =
            std::string(",\\\"") + m.name + "\\\":" + std::to_string(s.value[m.skill]);
        if (!Append(out, piece)) return false;
    }
    if (!Append(out, ",\\\"video_num\\\":" + std::to_string(kavo_ipc_ring_buffer_count_inited())))
        return false;
    // The fragment goes in as it was given, so it must already have its quotes escaped and bring
    // no comma of its own.
    if (!s.text.empty() && !Append(out, "," + s.text)) return false;
    *out += "}";
    return true;
}

}  // namespace

extern "C" int kavo_ipc_skill_enable(uint32_t skill, const int* value)
{
    if (value == nullptr) return OPRT_OK;
    Skills& s = TheSkills();
    std::lock_guard<std::mutex> lk(s.mu);
    if (skill == kFreeText) {
        // For skill 6 the pointer is read as characters, not as an int; reading stops at the
        // terminator or after 512 bytes.
        const char* text = reinterpret_cast<const char*>(value);
        s.text.assign(text, strnlen(text, kFreeTextMax));
    } else if (skill < kSkillNum) {
        s.value[skill] = *value;
    } else {
        PR_WARN("unknown skill(%d)\n", static_cast<int>(skill));
    }
    return OPRT_OK;
}

extern "C" int kavo_ipc_skills_text(char* out, uint32_t size)
{
    std::string text;
    // The extra byte is the terminator: a text of 300 characters needs a size of at least 301.
    if (out == nullptr || !Compose(&text) || text.size() + 1 > size) return OPRT_COM_ERROR;
    memcpy(out, text.c_str(), text.size() + 1);
    return OPRT_OK;
}

extern "C" void kavo_ipc_upload_skills(void)
{
    std::string text;
    if (!Compose(&text)) return;
    http_dev_update_skill(nullptr, text.c_str());
    PR_NOTICE("upload data: %s", text.c_str());
}
