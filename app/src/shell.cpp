/*
 * Responder settles its invoke once. std::exchange empties fn_ before the call, so later answers
 * do nothing, and destruction or move-assignment rejects only an answer still pending.
 */
#include "shell.hpp"

#include "kivpatch/json.hpp"

namespace kiv::app {

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        if (fn_) reject("the command ended without an answer");
        fn_ = std::exchange(other.fn_, nullptr);
    }
    return *this;
}

Responder::~Responder() {
    if (fn_) reject("the command ended without an answer");
}

void Responder::resolve(std::string json) {
    if (auto fn = std::exchange(fn_, nullptr)) fn(true, std::move(json));
}

void Responder::reject(std::string_view text) {
    if (auto fn = std::exchange(fn_, nullptr)) fn(false, kivpatch::json_quote(text));
}

}  // namespace kiv::app
