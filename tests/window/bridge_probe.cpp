// The real window shell with a probe page instead of the launcher's: the
// page exercises the script object, events and answers, the served files
// and the policy, and sends its findings to the command "report", which
// prints them and ends the program.

#include <brotli/encode.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "context.hpp"
#include "platform.hpp"
#include "runtime.hpp"
#include "shell.hpp"

namespace {

// Owns the bytes that the Asset entries built in main point into, so the owned vector must outlive
// the table and must not grow once the table is built.
struct OwnedAsset {
    std::string path;
    std::string brotli;
    std::size_t size;
    std::vector<std::string_view> hashes;
};

// Brotli-compresses a probe page file at quality 5. The buffer starts at the encoder's worst-case
// bound and shrinks to the size the encoder reports. A missing file reads as empty.
OwnedAsset load(const std::string& name) {
    std::ifstream in(std::string(KIV_PROBE_PAGE_DIR) + "/" + name, std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    std::string packed(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t size = packed.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                          reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                          reinterpret_cast<std::uint8_t*>(packed.data()));
    packed.resize(size);
    // Records the uncompressed length as the size and gives no script hashes.
    return {"/" + name, packed, bytes.size(), {}};
}

}  // namespace

int main() {
    std::vector<OwnedAsset> owned{load("index.html"), load("probe.js"), load("probe.css")};
    std::vector<kiv::assets::Asset> table;
    for (const auto& a : owned) {
        table.push_back({a.path,
                         {reinterpret_cast<const unsigned char*>(a.brotli.data()), a.brotli.size()},
                         a.size,
                         a.hashes});
    }
    // A 32 × 32 RGBA icon with every byte set to the same value.
    static const std::vector<unsigned char> icon(32 * 32 * 4, 0x80);
    const kiv::app::AppContext context{
        .product_name = "Kiv Probe",
        .version = "1.0.0",
        .identifier = "com.kivwardens.probe",
        .package_name = "kiv-probe",
        .window = {"main", "Kiv Probe", 320, 200, true, false, false, {6, 5, 11, 255}},
        .scheme = "kiv",
        .host = "app",
        .security_policy = "default-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'",
        .assets = table,
        .icon_rgba = icon,
        .icon_size = 32,
        .running_executable = kiv::platform::running_executable(),
    };

    kiv::app::Runtime runtime;
    // Returns false for a command it does not handle, and the shell answers that with its
    // unknown-command rejection.
    auto handler = [&runtime](const kiv::app::AppHandle& app, kiv::app::Invoke& invoke) {
        if (invoke.command == "emit_early") {
            // emit_early emits ticks -1, -2 and -3 before resolving, so they exist before the page
            // has a listener.
            for (int i = 1; i <= 3; ++i) app.emit("tick", std::to_string(-i));
            invoke.responder.resolve("\"early\"");
        } else if (invoke.command == "burst") {
            // burst moves the responder into a runtime task, which emits 200 ticks from another
            // thread and only then resolves with 200.
            runtime.spawn([app, responder = std::move(invoke.responder)]() mutable {
                for (int i = 0; i < 200; ++i) app.emit("tick", std::to_string(i));
                responder.resolve("200");
            });
        } else if (invoke.command == "fail") {
            invoke.responder.reject("it \"failed\"\nbadly");
        } else if (invoke.command == "report") {
            // report prints the page's findings as one line, flushing before exit(7) so the line
            // reaches the test, which also checks that code.
            std::fputs((invoke.args + "\n").c_str(), stdout);
            std::fflush(stdout);
            invoke.responder.resolve("null");
            app.exit(7);
        } else {
            return false;
        }
        return true;
    };
    // If the shell fails to start, its error chain is printed and the process ends with 101.
    // Otherwise it ends with the shell's code through _Exit, which skips static destructors and
    // atexit handlers.
    auto code = kiv::shell::run(context, handler);
    if (!code) {
        std::fprintf(stderr, "%s\n", code.error().chain_form().c_str());
        std::_Exit(101);
    }
    std::_Exit(*code);
}
