// Release signature of firmware images: the upgrade road stages an image
// only when the detached signature the cloud announced with it verifies
// with the public key built into this firmware.
//
// Form: ECDSA on P-256 over the SHA-256 of the whole image, DER-encoded
// (as `openssl dgst -sha256 -sign` writes it), carried base64 in the
// "sign" member of the cloud's upgrade record.
#pragma once

// The built-in public key (PEM text), generated into the build.
extern const char kFwPublicKeyPem[];

// true when `sign_b64` is a valid signature of the file at board path
// `path` under `pem` (the built-in key by default).
bool fw_signature_verify(const char* path, const char* sign_b64, const char* pem = kFwPublicKeyPem);
