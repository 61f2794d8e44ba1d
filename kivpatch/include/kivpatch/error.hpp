#pragma once

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kivpatch {

// A failure as a chain of messages: the outermost context first, the
// underlying cause last. A system error keeps its code next to its text.
class Error {
public:
    // A message of its own ("chunk … arrived damaged").
    static Error msg(std::string message);
    // The system's description of errno-style `code`, written as
    // "<description> (os error <code>)".
    static Error system(int code);
    // The current errno as a system error.
    static Error last_system();
    // An error code from the standard library: a system error when it holds
    // an errno value, else its category's message.
    static Error from(std::error_code code);

    // Wraps this error in an outer context message.
    Error context(std::string message) &&;
    Error context(std::string message) const&;

    // Outermost first.
    const std::vector<std::string>& messages() const { return chain_; }
    // The outermost message alone.
    std::string short_form() const;
    // Every message, outermost first, joined by ": ".
    std::string chain_form() const;
    // The innermost system error code, when the cause was one.
    std::optional<int> os_code() const { return os_code_; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> chain_;
    std::optional<int> os_code_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail_msg(std::string message) { return fail(Error::msg(std::move(message))); }

}  // namespace kivpatch
