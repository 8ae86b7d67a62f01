// The camera SDK brought up on the simulated board, as the cloud backend
// will: the init record filled from the board's credential store, then
// kavo_ipc_init_sdk, kavo_ipc_set_log_level(1) and kavo_ipc_start_sdk.
// Every callback prints one JSON line; after the first online status the
// skills are uploaded. Commands on standard input (one a line) drive the
// SDK's other calls and print one JSON line each ({"cmd": ..., "ret": ...}).
//
//   ipc_sdk --root DIR [--mode 0|1|2] [--token T] [--p2p] [--live]
//
// --p2p starts the P2P transfer layer once online, as the cloud backend
// will (5 viewers, main H.265 1280x720 1024 kbit/s, sub H.264 640x480
// 256 kbit/s, audio codec 105 8000 Hz 16-bit mono, ring channels 0, 1 and 9);
// every transfer event prints a line {"event":"p2p","id":N,"args":[...]};
// events 16 and 17 are answered 0, event 18 with 7.
// --live (with --p2p) also feeds the ring channels from media user 1 of the
// media recorder, with the capture service's rates (25 fps, audio G.711
// mu-law), and writes talk-back to "<root>/talk.csv" and "<root>/talk.wav"
// (live_feed.h).
//
// The cloud's address and its trusted root come from "<root>/sim/cloud"
// ("doc_url=<url>", "root_ca=<PEM file>"). Secrets never reach the output.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <cjson/cJSON.h>

#include "board/kxuuid.h"
#include "board/path.h"
#include "drive_args.h"
#include "gw_cntl.h"
#include "iot_com_api.h"
#include "iot_httpc.h"
#include "ws_db_gw.h"
#include "kavo_ipc_mqt.h"
#include "kavo_ipc_p2p_auth.h"
#include "kavo_ipc_ring_buffer.h"
#include "kavo_ipc_sdk.h"
#include "kavo_ipc_transfer.h"
#include "live_feed.h"
#include "kavo_tls.h"

namespace {

// The status code that releases the upload thread; OnStatus only prints the others.
constexpr int kOnline = 11;

// The upload thread and the command loop both print, so each line and its flush go out under this
// lock.
std::mutex g_out_mu;
// Guards g_online. It is separate from g_out_mu, so waiting for the online status never holds up
// output.
std::mutex g_mu;
std::condition_variable g_cv;
bool g_online = false;

// Prints one JSON line (and takes the object).
void Emit(cJSON* o)
{
    // The text is built before the lock is taken, so only the printing itself is serialized. If
    // cJSON cannot build it, {} is printed and the reader still gets a line.
    char* text = cJSON_PrintUnformatted(o);
    {
        std::lock_guard<std::mutex> lk(g_out_mu);
        printf("%s\n", text != nullptr ? text : "{}");
        // Standard output to a pipe is fully buffered; without the flush a test waiting for an
        // answer would not see it yet.
        fflush(stdout);
    }
    cJSON_free(text);
    cJSON_Delete(o);
}

// Starts an object with the member that tells the kind of line: "cmd" for an answer, "cb" for a
// callback, "event" for the rest. The caller adds its members and hands the object to Emit, which
// frees it.
cJSON* Line(const char* key, const char* name)
{
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, key, name);
    return o;
}

void EmitRet(const char* cmd, int ret)
{
    cJSON* o = Line("cmd", cmd);
    cJSON_AddNumberToObject(o, "ret", ret);
    Emit(o);
}

// The start's result and the IoT core's start mode it chose.
void EmitStart(int ret)
{
    cJSON* o = Line("cmd", "start");
    cJSON_AddNumberToObject(o, "ret", ret);
    cJSON_AddNumberToObject(o, "start_mode", get_gw_cntl()->start_mode);
    Emit(o);
}

// ---- the application's callbacks ----

void OnStatus(int code)
{
    // Printed before g_online is set, so the first net_status line with code 11 comes ahead of
    // skills_uploaded.
    cJSON* o = Line("cb", "net_status");
    cJSON_AddNumberToObject(o, "code", code);
    Emit(o);
    if (code == kOnline) {
        // The flag changes under the mutex that the waiter holds while testing it, so the
        // notification cannot fall between its test and its wait. Nothing sets it back to false:
        // later online statuses do not cause another upload.
        std::lock_guard<std::mutex> lk(g_mu);
        g_online = true;
        g_cv.notify_all();
    }
}

void OnDpCmd(const void* p)
{
    const auto* cmd = static_cast<const DpCmdList*>(p);
    cJSON* o = Line("cb", "dp_cmd");
    cJSON* arr = cJSON_AddArrayToObject(o, "dps");
    // A null list skips the loop and prints an empty "dps" array.
    for (uint32_t i = 0; cmd != nullptr && i < cmd->dps_cnt; i++) {
        const obj_dp_t& dp = cmd->dps[i];
        cJSON* d = cJSON_CreateObject();
        cJSON_AddNumberToObject(d, "id", dp.dpid);
        cJSON_AddNumberToObject(d, "type", dp.type);
        // Type 2 is read from dp_str, with null shown as an empty string; every other type is
        // printed from dp_value as a number.
        if (dp.type == 2) {
            cJSON_AddStringToObject(d, "value", dp.value.dp_str != nullptr ? dp.value.dp_str : "");
        } else {
            cJSON_AddNumberToObject(d, "value", dp.value.dp_value);
        }
        cJSON_AddItemToArray(arr, d);
    }
    Emit(o);
}

// Prints the ids asked for and reports no values back; a null query gives an empty array.
void OnDpQuery(const void* p)
{
    const auto* q = static_cast<const DpQueryList*>(p);
    cJSON* o = Line("cb", "dp_query");
    cJSON* arr = cJSON_AddArrayToObject(o, "dps");
    for (uint32_t i = 0; q != nullptr && i < q->cnt; i++) {
        cJSON_AddItemToArray(arr, cJSON_CreateNumber(q->dpid[i]));
    }
    Emit(o);
}

void OnUpgrade(const void* p)
{
    const auto* fw = static_cast<const fw_info_t*>(p);
    cJSON* o = Line("cb", "upgrade");
    cJSON_AddStringToObject(o, "sw_ver", fw != nullptr ? fw->sw_ver : "");
    cJSON_AddNumberToObject(o, "file_size", fw != nullptr ? fw->file_size : 0);
    Emit(o);
}

// Only reports the request: nothing is erased or restarted here.
int OnReset(int type)
{
    cJSON* o = Line("cb", "reset");
    cJSON_AddNumberToObject(o, "type", type);
    Emit(o);
    return 0;
}

// ---- the services' callbacks of the camera MQTT handlers ----

int OnOrder(const char* action, const char* mode)
{
    cJSON* o = Line("cb", "cs_order");
    cJSON_AddStringToObject(o, "action", action);
    cJSON_AddStringToObject(o, "mode", mode);
    Emit(o);
    return 0;
}

int OnEvent(const char* action, int duration, const char* ext)
{
    cJSON* o = Line("cb", "cs_event");
    cJSON_AddStringToObject(o, "action", action);
    cJSON_AddNumberToObject(o, "duration", duration);
    cJSON_AddStringToObject(o, "ext", ext);
    Emit(o);
    return 0;
}

int OnDoorbell(const char* event, const char* data)
{
    cJSON* o = Line("cb", "doorbell_status");
    cJSON_AddStringToObject(o, "event", event);
    cJSON_AddStringToObject(o, "data", data);
    Emit(o);
    return 0;
}

// Prints whether a device id came rather than the id itself, and `len` beside the text so that a
// test can compare the two.
int OnRtc(const char* dev_id, const char* text, int len)
{
    cJSON* o = Line("cb", "rtc_msg");
    cJSON_AddBoolToObject(o, "dev_id_set", dev_id != nullptr && dev_id[0] != '\0');
    cJSON_AddStringToObject(o, "text", text);
    cJSON_AddNumberToObject(o, "len", len);
    Emit(o);
    return 0;
}

// The callback receives nothing but the data, so the tag is compiled into the function: each tag
// gives a function of its own, and the printed line shows which registration was called.
template <char Tag>
void OnMoto(const cJSON* data)
{
    const char tag[2] = {Tag, '\0'};
    cJSON* o = Line("cb", "moto");
    cJSON_AddStringToObject(o, "tag", tag);
    // The data is embedded as text, not as a nested object: {"a":1} appears as the string
    // "{\"a\":1}". The object stays the caller's and is not freed here.
    char* text = cJSON_PrintUnformatted(data);
    cJSON_AddStringToObject(o, "data", text != nullptr ? text : "");
    cJSON_free(text);
    Emit(o);
}

// Any other tag, an empty one included, gives null, which lets moto_reg try a registration without
// a callback.
ipc_moto_cb MotoCb(const std::string& tag)
{
    if (tag == "A") return OnMoto<'A'>;
    if (tag == "B") return OnMoto<'B'>;
    if (tag == "C") return OnMoto<'C'>;
    return nullptr;
}

// ---- start-up ----

std::map<std::string, std::string> ReadSettings(const std::string& file)
{
    std::map<std::string, std::string> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        // Splits at the first '=', so a value may contain more of them: "k=a=b" stores "a=b" under
        // "k". Lines without '=' are skipped, blanks are kept, and the last of repeated keys wins.
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// Both settings are optional: a missing file or key reads as an empty string and leaves the SDK's
// own value in place. False is returned only when a root was named but its file is empty,
// unreadable or refused.
bool CloudSettings()
{
    auto s = ReadSettings(board_path("/sim/cloud"));
    if (!s["doc_url"].empty()) http_set_region_doc_url(s["doc_url"].c_str());
    if (!s["root_ca"].empty()) {
        std::ifstream in(s["root_ca"], std::ios::binary);
        std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The length counts the terminating NUL that c_str() supplies, so a file of 1200 bytes is
        // passed as 1201.
        if (pem.empty() ||
            kavo_tls_set_root_ca(reinterpret_cast<const uint8_t*>(pem.c_str()), pem.size() + 1) !=
                0) {
            fprintf(stderr, "ipc_sdk: the cloud root in sim/cloud does not load\n");
            return false;
        }
    }
    return true;
}

// Copies text into a field of size bytes; false when it does not fit.
bool Fits(char* field, size_t size, const char* text)
{
    const size_t n = strlen(text);
    // Equal lengths are refused too, since the NUL needs a byte: a field of 16 takes at most 15
    // characters. On refusal the field is left untouched.
    if (n >= size) return false;
    memcpy(field, text, n + 1);
    return true;
}

// Fills the init record and returns false after a message when the credentials are absent or too
// long. The board root must be loaded before this, because the storage path is resolved through
// board_path. A credential that does not fit is refused rather than cut, since a shortened one
// would be a different credential.
bool FillEnv(ipc_env_var_t* env)
{
    char uuid[KXUUID_LEN], key[KXUUID_LEN], pid[KXUUID_LEN];
    if (uuid_read(uuid, key, pid) != 0) {
        fprintf(stderr, "ipc_sdk: no credentials in the board's store\n");
        return false;
    }
    const std::string storage = board_path("/mnt/UDISK") + "/";
    // Makes the storage directory and its parents, stopping at each slash after the leading one:
    // "/r/mnt/UDISK/" makes /r, /r/mnt and /r/mnt/UDISK. The slash appended above is what gets the
    // last one made. Results are ignored because mkdir also fails for a directory that already
    // exists.
    for (size_t p = 1; (p = storage.find('/', p)) != std::string::npos; p++) {
        mkdir(storage.substr(0, p).c_str(), 0700);
    }
    snprintf(env->storage_path, sizeof env->storage_path, "%s", storage.c_str());
    if (!Fits(env->product_key, sizeof env->product_key, pid) ||
        !Fits(env->uuid, sizeof env->uuid, uuid) || !Fits(env->auth_key, sizeof env->auth_key, key)) {
        memset(key, 0, sizeof key);
        fprintf(stderr, "ipc_sdk: a stored credential is longer than the SDK takes\n");
        return false;
    }
    snprintf(env->dev_sw_version, sizeof env->dev_sw_version, "1.0.0");
    snprintf(env->dev_type, sizeof env->dev_type, "kavo_ipc");
    env->dp_cmd_cb = OnDpCmd;
    env->dp_query_cb = OnDpQuery;
    env->net_status_cb = OnStatus;
    env->upgrade_inform_cb = OnUpgrade;
    env->reset_system_cb = OnReset;
    memset(key, 0, sizeof key);
    return true;
}

// These three are set by main from the options before the SDK is initialized and are only read
// afterwards, so they have no lock.
bool g_p2p = false;
bool g_live = false;
std::string g_root;

int OnTransferEvent(int event, uint32_t* args)
{
    cJSON* o = Line("event", "p2p");
    cJSON_AddNumberToObject(o, "id", event);
    cJSON* a = cJSON_AddArrayToObject(o, "args");
    // Events 0, 1 and 18 are read as two words, all others as one, so nothing beyond the first
    // word is touched for them.
    const int words = event == 0 || event == 1 || event == 18 ? 2 : 1;
    for (int i = 0; i < words && args != nullptr; ++i) cJSON_AddItemToArray(a, cJSON_CreateNumber(args[i]));
    Emit(o);
    // The answer to event 18 goes back through its second word. It is written after the line is
    // printed, so the output shows the arguments as they arrived.
    if (event == 18 && args != nullptr) args[1] = 7;
    return 0;
}

// Drops the talk-back audio; used without --live, where nothing records it.
void OnTalkAudio(const void*, int) {}

// Runs on the upload thread once the skills are uploaded. The ring buffers are made first, then
// the transfer layer is initialized, and the live feed starts last, when the channels it fills
// exist.
void StartTransfer()
{
    ipc_transfer_init_t in{};
    in.on_rev_audio_cb = g_live ? drive::live_feed_talk : OnTalkAudio;
    in.on_event_cb = OnTransferEvent;
    in.rev_audio_codec = 105;
    in.audio_sample = 8000;
    in.audio_databits = 16;
    in.audio_channel = 0;
    in.max_client_num = 5;
    ipc_media_info_t& m = in.media_info;
    m.channel_enable[0] = m.channel_enable[1] = m.channel_enable[9] = 1;
    // Index 0 is the main stream (codec 4, H.265) and index 1 the sub stream (codec 2, H.264); the
    // same numbers are used for the ring channels below.
    m.video_codec[0] = 4, m.video_width[0] = 1280, m.video_height[0] = 720, m.video_bitrate[0] = 1024;
    m.video_codec[1] = 2, m.video_width[1] = 640, m.video_height[1] = 480, m.video_bitrate[1] = 256;
    for (int ch : {0, 1}) m.video_fps[ch] = g_live ? 25 : 15, m.video_gop[ch] = 30, m.video_freq[ch] = 90000;
    m.audio_codec[9] = 105, m.audio_sample[9] = 8000, m.audio_databits[9] = 16, m.audio_channel[9] = 0;
    // For channels 0 and 1 the first two arguments repeat the channel and bitrate set in
    // media_info (1024 and 256), so change both places together.
    kavo_ipc_ring_buffer_init(0, 1024, 15, 10, nullptr);
    kavo_ipc_ring_buffer_init(1, 256, 15, 10, nullptr);
    kavo_ipc_ring_buffer_init(9, 64, 25, 10, nullptr);
    EmitRet("p2p_init", kavo_ipc_tranfser_init(&in));
    if (g_live) EmitRet("live_feed", drive::live_feed_start(g_root));
}

// Body of the detached thread. It waits without a time limit, so if the online status never comes
// it sleeps until the process exits; otherwise it uploads once and ends.
void UploadAfterOnline()
{
    std::unique_lock<std::mutex> lk(g_mu);
    g_cv.wait(lk, [] { return g_online; });
    // Released before the SDK calls: OnStatus takes the same mutex, so an online status arriving
    // during the upload would otherwise block in the callback.
    lk.unlock();
    kavo_ipc_upload_skills();
    Emit(Line("event", "skills_uploaded"));
    if (g_p2p) StartTransfer();
}

// ---- commands ----

std::string Rest(std::istringstream& in)
{
    // Takes what the earlier >> reads left of the line and drops leading spaces only: "  a b"
    // gives "a b". This lets JSON or other text with spaces be the last argument. With nothing
    // left it returns an empty string.
    std::string rest;
    std::getline(in, rest);
    const size_t b = rest.find_first_not_of(' ');
    return b == std::string::npos ? "" : rest.substr(b);
}

void TimeLine(const char* cmd, int ret, TIME_T utc, int zone)
{
    cJSON* o = Line("cmd", cmd);
    cJSON_AddNumberToObject(o, "ret", ret);
    // cJSON stores numbers as doubles, which are exact for whole seconds up to 2^53.
    cJSON_AddNumberToObject(o, "utc", static_cast<double>(utc));
    cJSON_AddNumberToObject(o, "zone", zone);
    Emit(o);
}

// Runs one input line on the main thread, so commands never overlap each other. A missing or
// non-numeric number reads as 0: "skill" alone calls with skill 0 and value 0. An empty line
// prints nothing.
void Command(const std::string& line, const char* token)
{
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "log_level") {
        int level = 0;
        in >> level;
        EmitRet("log_level", kavo_ipc_set_log_level(level));
    } else if (cmd == "init_null") {
        EmitRet("init_null", kavo_ipc_init_sdk(nullptr));
    } else if (cmd == "start") {
        uint32_t mode = 0;
        in >> mode;
        // The mode is passed on without the 0..2 check that --mode has, so a test can try the
        // SDK's own handling of other values. The token is the one main was given, or null.
        EmitStart(kavo_ipc_start_sdk(mode, token));
    } else if (cmd == "reg") {
        std::string what;
        in >> what;
        if (what == "cs_order") kavo_ipc_mqt_reg_cs_order_cb(OnOrder);
        if (what == "cs_event") kavo_ipc_mqt_reg_cs_event_cb(OnEvent);
        if (what == "doorbell") kavo_ipc_mqt_reg_doorbell_status_cb(OnDoorbell);
        if (what == "rtc") kavo_ipc_mqt_reg_rtc_msg_cb(OnRtc);
        // Says only that the command was handled: the registration calls' results are not looked
        // at, and an unknown name registers nothing.
        EmitRet("reg", 0);
    } else if (cmd == "moto_reg") {
        std::string name, tag;
        in >> name >> tag;
        GetMotoInstance();
        // "-" stands for a null name, which could not be typed otherwise. "moto_reg - A" passes a
        // null name with callback A, and "moto_reg x" passes a null callback.
        EmitRet("moto_reg", MotoModuleRegist(name == "-" ? nullptr : name.c_str(), MotoCb(tag)));
    } else if (cmd == "moto_pub") {
        std::string id;
        int proto = 0;
        in >> id >> proto;
        const std::string text = Rest(in);
        EmitRet("moto_pub", GetMotoInstance()->publish(id == "-" ? nullptr : id.c_str(), proto,
                                                       text.c_str()));
    } else if (cmd == "moto_book") {
        EmitRet("moto_book", GetMotoInstance()->book_topic());
    } else if (cmd == "skill") {
        uint32_t n = 0;
        int v = 0;
        in >> n >> v;
        // The value goes by address and lives only until the call returns.
        EmitRet("skill", kavo_ipc_skill_enable(n, &v));
    } else if (cmd == "skill_text") {
        const std::string text = Rest(in);
        // Skill 6 is given text through the same parameter, so the int pointer really points at
        // characters ending in a NUL.
        EmitRet("skill_text", kavo_ipc_skill_enable(6, reinterpret_cast<const int*>(text.c_str())));
    } else if (cmd == "upload_skills") {
        kavo_ipc_upload_skills();
        EmitRet("upload_skills", 0);
    } else if (cmd == "ring_init") {
        uint32_t ch = 0;
        in >> ch;
        EmitRet("ring_init", kavo_ipc_ring_buffer_init(ch, 512, 15, 2, nullptr));
    } else if (cmd == "progress") {
        cJSON* o = Line("cmd", "progress");
        cJSON* arr = cJSON_AddArrayToObject(o, "ret");
        // Reads until a word is no number: "progress 10 50 100" makes three reports and prints
        // their results in one array, in order; without numbers the array is empty.
        for (uint32_t p; in >> p;) {
            cJSON_AddItemToArray(arr, cJSON_CreateNumber(kavo_ipc_upgrade_progress_report(p)));
        }
        Emit(o);
    } else if (cmd == "service_time" || cmd == "service_time_force") {
        // Both start at 0, so a call that fails without writing them still prints defined values.
        TIME_T utc = 0;
        int zone = 0;
        const int ret = cmd == "service_time" ? kavo_ipc_get_service_time(&utc, &zone)
                                              : kavo_ipc_get_service_time_force(&utc, &zone);
        TimeLine(cmd.c_str(), ret, utc, zone);
    } else if (cmd == "local_time") {
        long long utc = 0;
        in >> utc;
        ipc_local_tm_t tm{};
        const int ret = kavo_ipc_get_local_time(utc, &tm);
        int dls = 0;
        // The result is not printed; `dls` stays 0 unless the call writes it.
        kavo_ipc_check_in_dls(utc, &dls);
        cJSON* o = Line("cmd", "local_time");
        cJSON_AddNumberToObject(o, "ret", ret);
        // The fields are printed as the SDK fills them; no offset is added to the month or year.
        cJSON_AddNumberToObject(o, "hour", tm.tm_hour);
        cJSON_AddNumberToObject(o, "min", tm.tm_min);
        cJSON_AddNumberToObject(o, "mday", tm.tm_mday);
        cJSON_AddNumberToObject(o, "mon", tm.tm_mon);
        cJSON_AddNumberToObject(o, "year", tm.tm_year);
        cJSON_AddNumberToObject(o, "dls", dls);
        Emit(o);
    } else if (cmd == "dp_report") {
        int id = 0, type = 0;
        std::string value;
        in >> id >> type >> value;
        int number = atoi(value.c_str());
        // The type decides what the pointer refers to: "dp_report 5 2 on" passes the text "on",
        // while "dp_report 5 1 7" passes the address of an int holding 7. The word "null" passes a
        // null pointer for any type. Both `value` and `number` must outlive the call.
        const void* v = value == "null" ? nullptr
                        : (type == 2 || type == 3) ? static_cast<const void*>(value.c_str())
                                                   : static_cast<const void*>(&number);
        // The casts keep the low eight bits, so an id of 300 is reported as 44.
        EmitRet("dp_report", kavo_ipc_dp_report(nullptr, static_cast<uint8_t>(id),
                                                static_cast<uint8_t>(type), v, 1));
    } else if (cmd == "direct") {
        int source = 0;
        in >> source;
        const std::string text = Rest(in);
        EmitRet("direct", kavo_ipc_direct_connect(text.c_str(), source));
    } else if (cmd == "p2p_param") {
        p2p_auth_param_t p{};
        const int ret = kavo_ipc_p2p_get_auth_param(&p);
        cJSON* o = Line("cmd", "p2p_param");
        cJSON_AddNumberToObject(o, "ret", ret);
        cJSON* arr = cJSON_AddArrayToObject(o, "wakeup_servers");
        for (const auto& s : p.wakeup_servers) cJSON_AddItemToArray(arr, cJSON_CreateString(s));
        cJSON_AddNumberToObject(o, "type", p.type);
        // Tells whether the init string is there without printing it.
        cJSON_AddBoolToObject(o, "init_str_set", p.init_str[0] != '\0');
        Emit(o);
    } else if (cmd == "p2p_check") {
        EmitRet("p2p_check", kavo_ipc_check_p2p_auth_update());
    } else if (cmd == "p2p_auth") {
        p2p_auth_t a{};
        const int ret = kavo_ipc_get_p2p_auth(&a);
        cJSON* o = Line("cmd", "p2p_auth");
        cJSON_AddNumberToObject(o, "ret", ret);
        cJSON_AddStringToObject(o, "user", a.user);
        // The password's form only, never the password.
        cJSON_AddBoolToObject(o, "password_form",
                              std::regex_match(a.password, std::regex("ad[0-9a-f]{6}")));
        // The key is shown by its length alone, for the same reason as the password.
        cJSON_AddNumberToObject(o, "local_key_len", static_cast<double>(strlen(a.local_key)));
        memset(&a, 0, sizeof a);
        Emit(o);
    } else if (cmd == "kv_set") {
        // The P2P records only, as a stored configuration of an earlier
        // firmware would leave them.
        std::string key;
        in >> key;
        const std::string value = Rest(in);
        // Other keys are refused with -2 and nothing is written, so this command cannot overwrite
        // the rest of the stored configuration.
        const bool ok = key == P2P_AUTH_INFO_KEY || key == P2P_PWD_KEY || key == P2P_TYPE_KEY;
        // The stored length includes the terminating NUL: the value "1" is written as two bytes.
        EmitRet("kv_set", ok ? iot_wd_common_write(key.c_str(),
                                                   reinterpret_cast<const uint8_t*>(value.c_str()),
                                                   static_cast<uint32_t>(value.size() + 1))
                             : -2);
    } else if (cmd == "wifi_cfg") {
        gw_wsm_if_t w{};
        const int ret = wd_gw_wsm_read(&w);
        cJSON* o = Line("cmd", "wifi_cfg");
        cJSON_AddNumberToObject(o, "ret", ret);
        cJSON_AddStringToObject(o, "ssid", w.ssid);
        // Two yes/no answers stand in for the password: whether it is empty, and whether it equals
        // the fixed word "kavo".
        cJSON_AddBoolToObject(o, "passwd_empty", w.passwd[0] == '\0');
        cJSON_AddBoolToObject(o, "passwd_is_marker", strcmp(w.passwd, "kavo") == 0);
        memset(&w, 0, sizeof w);
        Emit(o);
    } else if (cmd == "ext_stat") {
        EmitRet("ext_stat", get_gw_ext_stat());
    } else if (!cmd.empty()) {
        // An unknown name is echoed with the tool's own code -100, so the reader gets an answer
        // line for it too.
        EmitRet(cmd.c_str(), -100);
    }
}

}  // namespace

// Exits with 2 for bad options and 1 when a step of the start-up fails. After that the main thread
// serves commands until "quit" or the end of input, and exits with 0 whatever the commands
// returned.
int main(int argc, char** argv)
{
    std::string root, token;
    long mode = 0;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // An option without its value matches none of the branches that test this and ends in the
        // usage message.
        const bool has = i + 1 < argc;
        if (a == "--root" && has) {
            root = argv[++i];
        } else if (a == "--mode" && has) {
            if (!drive::parse_int(argv[++i], 0, 2, &mode)) {
                fprintf(stderr, "ipc_sdk: --mode takes 0, 1 or 2\n");
                return 2;
            }
        } else if (a == "--token" && has) {
            token = argv[++i];
        } else if (a == "--p2p") {
            g_p2p = true;
        } else if (a == "--live") {
            // --live turns on --p2p as well, because the feed is started from StartTransfer.
            g_live = g_p2p = true;
        } else {
            fprintf(stderr, "usage: ipc_sdk --root DIR [--mode 0|1|2] [--token T] [--p2p] [--live]\n");
            return 2;
        }
    }
    if (root.empty()) {
        fprintf(stderr, "usage: ipc_sdk --root DIR [--mode 0|1|2] [--token T]\n");
        return 2;
    }
    g_root = root;
    // Must come before FillEnv and CloudSettings, which both resolve paths through the board root.
    setenv("BELLCAM_ROOT", root.c_str(), 1);
    board::reload_root();
    // A write to a connection the peer has closed then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    ipc_env_var_t env{};
    if (!FillEnv(&env)) return 1;
    int ret = kavo_ipc_init_sdk(&env);
    memset(&env, 0, sizeof env);  // the SDK keeps its own copy
    EmitRet("init", ret);
    if (ret != 0) return 1;
    // Done before the start, so the SDK does not start without the simulated cloud's address and
    // root.
    if (!CloudSettings()) return 1;
    EmitRet("log_level", kavo_ipc_set_log_level(1));
    // An empty token counts as none and is passed as null.
    ret = kavo_ipc_start_sdk(static_cast<uint32_t>(mode), token.empty() ? nullptr : token.c_str());
    EmitStart(ret);
    if (ret != 0) return 1;
    // Started only after a successful start. An online status that came earlier is not lost, since
    // g_online remembers it and the wait returns at once. Detached because it may wait forever and
    // could not be joined.
    std::thread(UploadAfterOnline).detach();
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "quit") break;
        Command(line, token.empty() ? nullptr : token.c_str());
    }
    fflush(stdout);
    // Ends the process without running static destructors, because the upload thread and the SDK's
    // callbacks may still be using the mutexes and the condition variable. It does not flush stdio
    // either, hence the fflush before it.
    _exit(0);
}
