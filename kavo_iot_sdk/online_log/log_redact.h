/* Redaction of secrets in text that leaves the device as a log: rendered
 * sequences, real-time and LAN log lines. The value after a secret's name
 * (passwords, tokens, keys, credentials, SDP key material) is replaced by
 * "***" and its length, in JSON ("name":"value", also with escaped quotes),
 * query and attribute forms (name=value, name:value). Used by the online
 * log service. */
#ifndef LOG_REDACT_H
#define LOG_REDACT_H

#include <string>

/* The text with every secret value replaced; other text unchanged. */
std::string log_redact(const std::string& text);

#endif
