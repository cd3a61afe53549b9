#include "common/urls.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

bool parse_port(const std::string& text, int& port)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
    return port >= 1 && port <= 65535;
}

} // namespace

bool is_pool_url(const std::string& url)
{
    for (const char* scheme : {"stratum+tcp://", "stratum+ssl://"})
        if (url.compare(0, std::strlen(scheme), scheme) == 0) return true;
    return false;
}

bool split_host_port(const std::string& text, std::string& host, int& port)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || !parse_port(text.substr(colon + 1), port))
        return false;
    host = text.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return false; // an IPv6 address without its brackets
    }
    return host.find_first_of(" \t/") == std::string::npos;
}

std::string check_api_address(const std::string& text)
{
    std::string host;
    int port = 0;
    if (text.empty() || split_host_port(text, host, port)) return "";
    return "expected HOST:PORT, such as 127.0.0.1:4068";
}

std::string url_without_credentials(const std::string& url)
{
    const size_t scheme = url.find("://");
    const size_t host = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = std::min(url.find_first_of("/?#", host), url.size());
    const size_t at = url.rfind('@', end - 1);
    if (end == host || at == std::string::npos || at < host) return url;
    return url.substr(0, host) + url.substr(at + 1);
}
