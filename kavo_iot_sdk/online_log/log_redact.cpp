// Redaction of secrets in outgoing log text (see log_redact.h). Runs in the
// log sinks: it allocates but never logs.
#include "log_redact.h"

#include <ctype.h>
#include <string.h>

namespace {

// Names whose value is secret, compared without case.
const char* const kNames[] = {
    "password", "passwd", "pwd", "pass", "token", "secret", "seckey", "sec_key", "localkey",
    "local_key", "lckey", "authkey", "auth_key", "aeskey", "aes_key", "key", "credential",
    "credentials", "ice-pwd", "inline", "psk",
};

bool NameChar(char c)
{
    return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

bool EndOfValue(char c)
{
    return c == '"' || c == '\\' || c == ',' || c == '&' || c == ';' || c == '}' || c == ']' ||
           c == '|' || c == '\'' || isspace(static_cast<unsigned char>(c));
}

// At text[i] starts a secret name followed by a separator: the index where
// its value starts, else npos.
size_t ValueStart(const std::string& t, size_t i)
{
    if (i > 0 && NameChar(t[i - 1])) return std::string::npos;
    size_t j = i;
    while (j < t.size() && NameChar(t[j])) j++;
    const size_t len = j - i;
    bool known = false;
    for (const char* n : kNames) {
        if (strlen(n) == len && strncasecmp(t.c_str() + i, n, len) == 0) known = true;
    }
    if (!known) return std::string::npos;
    // Closing quote of a JSON name, plain or escaped.
    if (t.compare(j, 2, "\\\"") == 0) j += 2;
    else if (j < t.size() && t[j] == '"') j++;
    while (j < t.size() && t[j] == ' ') j++;
    if (j >= t.size() || (t[j] != ':' && t[j] != '=')) return std::string::npos;
    j++;
    while (j < t.size() && t[j] == ' ') j++;
    if (t.compare(j, 2, "\\\"") == 0) j += 2;
    else if (j < t.size() && t[j] == '"') j++;
    return j;
}

}  // namespace

std::string log_redact(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t v = isalpha(static_cast<unsigned char>(text[i])) ? ValueStart(text, i)
                                                                       : std::string::npos;
        if (v == std::string::npos) {
            out += text[i++];
            continue;
        }
        size_t e = v;
        while (e < text.size() && !EndOfValue(text[e])) e++;
        out.append(text, i, v - i);
        if (e > v) out += "***" + std::to_string(e - v);
        i = e;
    }
    return out;
}
