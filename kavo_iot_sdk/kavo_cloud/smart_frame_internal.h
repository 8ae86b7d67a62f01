// Pieces of the data-point engine shared by its report side
// (smart_frame.cpp) and its command and query side (smart_frame_cmd.cpp).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "dev_cntl.h"
#include "iot_json.h"
#include "smart_frame.h"

namespace sf {

// A JSON value checked against a typed descriptor: *out the bool (0/1),
// integer, enum index or bits; strings are judged by length only. Logs
// why a value does not fit.
bool ValueFits(const dp_cntl_t& d, const cJSON* v, int32_t* out);
// The value (already known to fit) equals the descriptor's current one.
bool SameAsCurrent(const dp_cntl_t& d, const cJSON* v, int32_t fitted);
// Stores a fitting value as the current one.
void StoreValue(dp_cntl_t* d, const cJSON* v, int32_t fitted);
// Adds the descriptor's current value under its decimal id.
void AddCurrent(cJSON* obj, const dp_cntl_t& d);
dp_cntl_t* FindDp(dev_cntl_t* e, uint8_t id);
// A member name that is a decimal DP id (0 to 255).
bool DpIdOf(const char* name, uint8_t* id);

// {"dps":<dps>[,"cid":<id of a sub-device>][,"t":<times>]}; false when a
// text is not JSON.
bool WrapDps(const dev_cntl_t& e, const char* dps, const char* times, std::string* out);
// A report record with reference count 2 (LAN and MQTT), or null.
SharedMsgData* MakeRecord(const std::string& text);
// The LAN share of a record: handed to the LAN clients, or dropped.
void LanReport(SharedMsgData* rec);

// The current values of every DP of the entry that a status query shows,
// wrapped as a report ({"dps":...[,"cid":...]}); empty when there is none.
std::string PackLocalWrapped(dev_cntl_t* e);

// The device entry of an id (null or the device's own: the device).
DevRef EntryOf(const char* dev_id);
bool IsOwnId(const char* id);

// One command prepared for the application (the sound, checked form).
struct PreparedCmd {
    std::vector<obj_dp_t> dps;    // strings point into the command's JSON
    std::vector<uint8_t> same;    // ids whose value is already the current one
    struct Raw {
        uint8_t dpid;
        std::vector<uint8_t> bytes;
    };
    std::vector<Raw> raws;
    std::string cid;              // empty: the device itself
    int ctype = 0;
};
// Checks "dps" of a command against the entry's schema (under the list
// lock); unknown and invalid DPs leave "dps" or are dropped.
int PrepareCmd(dev_cntl_t* e, cJSON* root, PreparedCmd* out);

}  // namespace sf
