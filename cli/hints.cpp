#include "hints.hpp"

#include <string_view>

#include <fmt/format.h>

namespace kivpatch::cli {

std::optional<std::string> hint_for(const Error& error) {
    const std::string chain = error.chain_form();
    // OpenSSL's words when the first bytes back are not a TLS record but
    // an HTTP response: the server is listening without TLS.
    if (chain.find("wrong version number") == std::string::npos) return std::nullopt;
    const auto at = chain.find("https://");
    if (at == std::string::npos) return std::nullopt;
    const auto host_end = chain.find_first_of("/: ", at + 8);
    auto port_end = host_end;
    if (port_end != std::string::npos && chain[port_end] == ':') port_end = chain.find_first_of("/ ", port_end + 1);
    const std::string server = chain.substr(at, port_end == std::string::npos ? std::string::npos : port_end - at);
    return fmt::format("the server at {} answered in plain HTTP, not HTTPS; try http://{}", server,
                       std::string_view(server).substr(8));
}

}  // namespace kivpatch::cli
