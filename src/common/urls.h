// The addresses the program is given: which kind of server a URL names,
// HOST:PORT as the options take it, and a URL as it may be shown to others.
#pragma once

#include <string>

// stratum+tcp://HOST:PORT or stratum+ssl://HOST:PORT: a pool, not a node.
bool is_pool_url(const std::string& url);
// "HOST:PORT" (an IPv6 host in brackets) split into its parts; false when
// the text is not that, or the port is not 1 to 65535.
bool split_host_port(const std::string& text, std::string& host, int& port);
// "" when the text is HOST:PORT (or empty: no API), else why not.
std::string check_api_address(const std::string& text);
// The URL without a user or password in it.
std::string url_without_credentials(const std::string& url);
