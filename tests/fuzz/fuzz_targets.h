#pragma once
// Entry points shared by the libFuzzer executables and the corpus replay test.
// Each returns 0 and aborts the process when a property of the code breaks.
#include <cstddef>
#include <cstdint>

int fuzz_dns_message(const uint8_t* data, size_t size);
int fuzz_tftp_request(const uint8_t* data, size_t size);
int fuzz_json_document(const uint8_t* data, size_t size);
