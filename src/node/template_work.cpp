#include "node/template_work.h"

#include <cstring>
#include <memory>

#include "chain/block_builder.h"
#include "chain/util.h"

namespace {

// Bitcoin Core offers the commitment only where segwit is active; a block
// that carries one anywhere else is refused as "unexpected-witness".
bool segwit_active(const std::vector<std::string>& rules)
{
    for (const std::string& rule : rules) {
        if (rule == "segwit" || rule == "!segwit") return true;
    }
    return false;
}

} // namespace

bool prepare_template(const BlockTemplate& t, TemplateWork& out, std::string& why)
{
    out = TemplateWork{};
    if (!hash_from_rpc_hex(t.previousblockhash, out.prev_hash)) {
        why = "previousblockhash is not a 32-byte hash: " + t.previousblockhash.substr(0, 80);
        return false;
    }
    std::vector<Hash32> tx_leaves;
    tx_leaves.reserve(t.transactions.size());
    auto block_txs = std::make_shared<std::vector<std::string>>();
    for (const BlockTemplateTx& tx : t.transactions) {
        if (!tx.txid.empty()) {
            tx_leaves.emplace_back();
            if (!hash_from_rpc_hex(tx.txid, tx_leaves.back().data())) {
                why = "a transaction's txid is not a 32-byte hash: " + tx.txid.substr(0, 80);
                return false;
            }
        }
        if (!tx.data.empty()) block_txs->push_back(tx.data);
    }
    out.merkle_branch = coinbase_merkle_branch(tx_leaves);
    out.block_txs = std::move(block_txs);
    if (segwit_active(t.rules)) out.witness_commitment = hex_to_bytes(t.default_witness_commitment);
    // The node's explicit target wins over the compact bits.
    if (!t.target.empty()) {
        target_hex_to_u64(t.target, out.target);
    } else {
        nbits_to_target(t.bits, out.target);
    }
    out.version = t.version;
    out.curtime = t.curtime;
    out.bits = t.bits;
    out.height = t.height;
    out.coinbase_value = t.coinbasevalue;
    out.transactions = t.transactions.size();
    out.parent = t.previousblockhash;
    return true;
}
