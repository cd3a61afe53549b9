// compute_txid on arbitrary bytes: it never reads beyond the length (the
// bytes sit at the very end of their own allocation), and without a witness
// marker the id is the double SHA-256 of the input.
#include <cstdint>
#include <cstring>
#include <vector>

#include "chain/block_builder.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> exact(data, data + size);
    uint8_t txid[32];
    compute_txid(exact.data(), exact.size(), txid);
    const bool marker = size > 6 && data[4] == 0x00 && data[5] == 0x01;
    if (!marker) {
        uint8_t whole[32];
        double_sha256(exact.data(), exact.size(), whole);
        FUZZ_CHECK(std::memcmp(txid, whole, 32) == 0);
    }
    return 0;
}
