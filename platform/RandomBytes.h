// Cryptographic random bytes from the kernel (getrandom). Used for new file
// ids and print identities, which must never repeat: a failure is reported,
// never returned as unfilled bytes. Any thread.
#pragma once

#include <cstdint>

// Fills count bytes at buffer. False when the kernel source failed; the
// buffer content is then unspecified and must not be used.
bool RandomBytes(void* buffer, uint32_t count);
