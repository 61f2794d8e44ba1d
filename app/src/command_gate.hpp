#pragma once

// One game command (check, update, play) at a time. The page runs its
// commands one after another, but a page that the shell reloaded after a
// web-process crash starts its flow afresh while the old page's command
// may still be working on the install directory.

#include <atomic>
#include <optional>
#include <string_view>
#include <utility>

namespace kiv::app {

// The answer to a game command that arrives while another one runs.
inline constexpr std::string_view busy_text = "Another command is still running.";

class CommandGate {
public:
    // Held by the running command; the gate opens when it is released or
    // destroyed.
    class Pass {
    public:
        Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Pass& operator=(Pass&&) = delete;
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass() { release(); }

        // Opens the gate now, before the command answers: the page may
        // send its next command as soon as it has the answer.
        void release() {
            if (gate_ != nullptr) std::exchange(gate_, nullptr)->busy_.store(false, std::memory_order_release);
        }

    private:
        friend class CommandGate;
        explicit Pass(CommandGate* gate) : gate_(gate) {}
        CommandGate* gate_;
    };

    // A pass when no game command runs, else nothing. Never waits.
    std::optional<Pass> try_enter() {
        if (busy_.exchange(true, std::memory_order_acquire)) return std::nullopt;
        return Pass(this);
    }

private:
    std::atomic<bool> busy_{false};
};

}  // namespace kiv::app
