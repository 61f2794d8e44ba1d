#include "signer.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "kivpatch/store.hpp"
#include "kivpatch/util/file.hpp"

extern char** environ;

namespace kivpatch::cli {
namespace {

// Runs `argv` with our standard input and error; its standard output goes
// to our standard error, so that what minisign says (its password prompt
// among it) never mixes with the command's own output. Returns the wait
// status. Fails with the system error of spawning or waiting.
Result<int> run_tool(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return fail(Error::system(rc));
    (void)::posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(Error::system(rc));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(Error::last_system());
    }
    return status;
}

}  // namespace

Result<std::string> sign_file(const std::filesystem::path& key_file, const std::filesystem::path& file,
                              const std::string& trusted_comment) {
    const std::filesystem::path signature_file = file.string() + std::string(store::signature_suffix);
    struct RemoveSignature {
        const std::filesystem::path& path;
        ~RemoveSignature() { (void)::unlink(path.c_str()); }
    } remove_signature{signature_file};

    auto status = run_tool({"minisign", "-S", "-s", key_file.string(), "-m", file.string(), "-x",
                            signature_file.string(), "-t", trusted_comment});
    if (!status) return fail(std::move(status).error().context("cannot start minisign (is it installed?)"));
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        const int code = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
        return fail_msg(fmt::format("minisign ended with status {}", code));
    }
    auto text = util::read_whole_file(signature_file);
    if (!text) return fail(std::move(text).error().context(fmt::format("reading {}", signature_file.string())));
    return std::move(*text);
}

}  // namespace kivpatch::cli
