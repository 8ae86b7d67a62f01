// Fuzz target of the relay protocol's parsers: root TLV decoding with and
// without the signature, the relay's handshake answers as a device handles
// them (a response and, once one was accepted, a complete), the TCP data
// wrapper, TCP stream reassembly over reads of varying size, and the relay
// token's server entries.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "kavo_p2p_log.h"
#include "kavo_p2p_relay.h"
#include "kavo_p2p_relay_stream.h"
#include "kavo_p2p_relay_tlv.h"

namespace {

// The seeds are signed with this credential and answer this random.
const char kCredential[] = "relay-cred-0123456789abcdef";
const char kRandom[] = "0123456789abcdefghijABCDEFGHIJkl";

void setup(kavo_relay_session *s, int response_handled)
{
    std::memset(s, 0, sizeof *s);
    relay_session_setup_keys(s, kCredential);
    std::strcpy(s->session_id, "sess-4711");
    std::strcpy(s->username, "door-user");
    std::strcpy(s->local_id, "device-1");
    std::strcpy(s->remote_id, "phone-9");
    std::strcpy(s->random, kRandom);
    s->response_handled = response_handled;
    if (response_handled) {
        s->server_signature = static_cast<char *>(std::calloc(1, 65));
        s->server_random = static_cast<char *>(std::calloc(1, 8));
        std::memset(s->server_signature, 'a', 64);
    }
}

int on_tlv(void *arg, const uint8_t *tlv, size_t len)
{
    auto *s = static_cast<kavo_relay_session *>(arg);
    relay_session_handle_handshake(s, tlv, len);
    size_t n = 0;
    relay_session_decode_tcp_data(s, tlv, len, &n);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] {
        kavo_p2p_log_set_quiet(1);
        return true;
    }();
    (void)quiet;

    kavo_relay_session fresh;
    setup(&fresh, 0);
    if (relay_session_handle_handshake(&fresh, data, size) == RELAY_HS_RESPONSE_OK) {
        uint8_t buf[RELAY_HANDSHAKE_BUF] = {};
        size_t pos = 0;
        relay_session_encode_ack(&fresh, buf, sizeof buf, &pos);
        relay_session_handle_handshake(&fresh, data, size);
    }
    relay_session_release(&fresh);

    kavo_relay_session answered;
    setup(&answered, 1);
    relay_session_handle_handshake(&answered, data, size);

    root_tlv_t *tlv = root_tlv_create(RELAY_TLV_TCP_DATA, nullptr, nullptr, nullptr, 0);
    if (tlv && root_tlv_decode(tlv, data, size) == 0) {
        volatile uint8_t sink = 0;
        for (int i = 0; i < tlv->child_count; ++i) {
            for (uint16_t k = 0; k < tlv->children[i].length; ++k) {
                sink = sink + tlv->children[i].value[k];
            }
        }
        (void)sink;
    }
    root_tlv_free(tlv);

    // The stream in reads of 1 to 64 bytes, sized by the first byte.
    static kavo_relay_stream stream;
    kavo_relay_stream_reset(&stream);
    const size_t step = size ? (data[0] % 64) + 1 : 1;
    for (size_t off = 0; off < size; off += step) {
        const size_t n = size - off < step ? size - off : step;
        if (kavo_relay_stream_feed(&stream, data + off, n, on_tlv, &answered) != 0) {
            break;
        }
    }
    relay_session_release(&answered);

    const std::string text(reinterpret_cast<const char *>(data), size);
    kavo_relay_tp entries[KAVO_RELAY_MAX_SERVERS];
    int count = 0;
    kavo_relay_parse_token(text.c_str(), KAVO_RELAY_TRANSPORT_UDP, 1, entries, KAVO_RELAY_MAX_SERVERS, &count);
    kavo_relay_parse_token(text.c_str(), KAVO_RELAY_TRANSPORT_TCP, 0, entries, KAVO_RELAY_MAX_SERVERS, &count);
    return 0;
}
