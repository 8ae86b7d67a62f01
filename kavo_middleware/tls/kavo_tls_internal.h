// Shared between the TLS client's source files; not a public interface.
#pragma once

#include <stddef.h>

#include <string>

// Copies of kavo_tls_set_psk_info; -2 while either is missing.
int kavo_tls_psk_inputs(std::string* uuid, std::string* auth_key);
// Full-range bytes from the OS CSPRNG (mbedtls rng shape); 0 on success.
int kavo_tls_random(void* ctx, unsigned char* buf, size_t len);
