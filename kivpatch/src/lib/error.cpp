/*
 * Builds errors as a chain of messages, outermost context first, and renders them either as the
 * first message alone or as the whole chain joined by ": "; system errors also keep their OS code.
 */
#include "kivpatch/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kivpatch {

Error Error::msg(std::string message) {
    Error e;
    e.chain_.push_back(std::move(message));
    return e;
}

Error Error::system(int code) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling buffer.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    // Gives text like "<strerror text> (os error 2)" for code 2, and the number is kept apart in
    // os_code_ as well.
    Error e = msg(fmt::format("{} (os error {})", text, code));
    e.os_code_ = code;
    return e;
}

Error Error::last_system() { return system(errno); }

Error Error::from(std::error_code code) {
    if (code.category() == std::system_category() || code.category() == std::generic_category()) return system(code.value());
    return msg(code.message());
}

Error Error::context(std::string message) && {
    // Prepending keeps the outermost context first: msg("denied").context("opening x") gives
    // chain_form "opening x: denied" and short_form "opening x".
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
}

Error Error::context(std::string message) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message));
}

std::string Error::short_form() const { return chain_.empty() ? std::string() : chain_.front(); }

std::string Error::chain_form() const {
    std::string out;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
        if (i) out += ": ";
        out += chain_[i];
    }
    return out;
}

}  // namespace kivpatch
