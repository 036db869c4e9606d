// Base64 (RFC 4648, standard alphabet, with padding) for the SCRAM exchange:
// strict decoding, so that a text decodes only when it is exactly the
// encoding of its bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Characters needed to encode `length` bytes (without a terminating NUL).
size_t wd_b64_enc_len(size_t length);
// Upper bound of the bytes `length` characters decode to.
size_t wd_b64_dec_len(size_t length);
// Returns the number of characters written, or -1 when `size` is too small.
long wd_b64_encode(const uint8_t *source, size_t length, char *destination, size_t size);
// Returns the number of bytes written, or -1 when the text is not valid
// base64 or `size` is too small.
long wd_b64_decode(const char *source, size_t length, uint8_t *destination, size_t size);
