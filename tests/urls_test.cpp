// The addresses the program is given, and how it shows them.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/urls.h"

namespace {

// What the API may show of the node's URL.
TEST(NodeUrl, CredentialsAreLeftOut)
{
    const std::pair<std::string, std::string> rows[] = {
        {"http://127.0.0.1:8899", "http://127.0.0.1:8899"},
        {"http://user:secret@127.0.0.1:8899", "http://127.0.0.1:8899"},
        {"http://user:secret@node.lan:8899/wallet/w1", "http://node.lan:8899/wallet/w1"},
        {"http://us@er:p@ss@node:1/", "http://node:1/"},
        {"https://onlyuser@node", "https://node"},
        {"http://node:8899/path@with-at", "http://node:8899/path@with-at"},
        {"http://node:8899?x=a@b", "http://node:8899?x=a@b"},
        {"user:pw@node:8899", "node:8899"},
        {"", ""},
        {"http://", "http://"},
    };
    for (const auto& r : rows) EXPECT_EQ(url_without_credentials(r.first), r.second) << r.first;
}

} // namespace
