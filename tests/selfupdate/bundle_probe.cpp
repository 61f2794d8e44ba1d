// Self-update as the launcher runs it, from wherever this executable was
// copied: the bundle is found from the running executable itself.
//   bundle_probe UPDATE_URL PUBKEY CA_FILE
// Prints "answer=null" or "answer=error:TEXT", then "restarts=N" (the
// restart is recorded, not carried out).

#include <cstdio>
#include <memory>
#include <optional>

#include "in_process_shell.hpp"
#include "commands/self_update.hpp"
#include "self_update/updater_config.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: bundle_probe UPDATE_URL PUBKEY CA_FILE\n", stderr);
        return 2;
    }
    auto shell = std::make_shared<kiv::testing::InProcessShell>(std::nullopt);
    auto config = kiv::self_update::updater_config(
        {.update_url = argv[1],
         .pubkey = argv[2],
         .version = "1.0.0",
         .extra_ca_file = argv[3],
         .package_name = "kiv-wardens"});
    auto answer = kiv::app::self_update(kiv::app::AppHandle(shell), config);
    std::size_t restarts = 0;
    for (const auto& r : shell->log()) restarts += r.kind == kiv::testing::Record::Kind::restart;
    std::printf("answer=%s\nrestarts=%zu\n", answer ? "null" : ("error:" + answer.error()).c_str(), restarts);
    return 0;
}
