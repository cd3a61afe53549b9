// A block template as the node gives it (getblocktemplate), before the
// miner makes work of it: the fields as the node names them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct BlockTemplateTx {
    std::string data; // the transaction in hex, copied into the block as is
    std::string txid; // display order; may be empty
};

struct BlockTemplate {
    std::string previousblockhash;
    std::string bits_hex;
    std::string target;
    std::string default_witness_commitment;
    int32_t version = 0;
    uint32_t curtime = 0;
    uint32_t bits = 0;
    uint64_t height = 0;
    int64_t coinbasevalue = 0;
    std::vector<std::string> rules; // the soft forks the node enforces: "csv", "!segwit" ...
    std::vector<BlockTemplateTx> transactions;
    bool valid = false;
};
