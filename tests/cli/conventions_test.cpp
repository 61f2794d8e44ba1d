/*
 * Tests the conventions the kivpatch command keeps on every surface: exit statuses that tell a
 * command-line mistake (2) from failed work (1), the version line, the gzipped manual page, bash
 * completion and the install rules. `help_options` parses each command's --help, and both the
 * manual page test and the completion test compare against it, so the help text is the one
 * reference the other two must match. `completion` drives the completion script in a child bash
 * the way bash itself would, and collects what it offers.
 */
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_test_support.hpp"
#include "kivtest/files.hpp"
#include "kivtest/nginx_server.hpp"
#include "kivtest/temp_dir.hpp"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

// The commands the manual page and completion tests walk through; a command left out of this list
// is checked by neither.
const std::vector<std::string> commands{"publish", "promote", "gc", "check", "update", "verify"};

// The long options a command's help lists.
std::set<std::string> help_options(const std::string& command) {
    const std::string help = kivpatch({command, "--help"}).out;
    std::set<std::string> out;
    // Matches a help line that starts with two spaces and an optional short option, capturing the
    // long option: "\n  -q, --quiet  ..." yields "--quiet". A line at the very start of the text
    // has no preceding newline and is not matched.
    const std::regex line(R"(\n  (?:-[a-zA-Z], )?(--[a-z][a-z-]*))");
    for (std::sregex_iterator it(help.begin(), help.end(), line), end; it != end; ++it) out.insert((*it)[1]);
    return out;
}

struct StatusCase {
    // Also the test's name suffix, through the naming lambda at the instantiation.
    const char* name;
    // DIR: a fresh directory; FILE: a file; CLOSED: a base URL nobody answers
    std::vector<std::string> args;
    int status;
    const char* err;  // what standard error starts with
};

class ExitStatus : public ::testing::TestWithParam<StatusCase> {};

// Scripts tell a mistake in the command line (2) from work that failed (1).
TEST_P(ExitStatus, SaysWhetherTheCommandLineOrTheWorkFailed) {
    TempDir dir("kiv-cli-status");
    write_file(dir / "file", "");
    std::vector<std::string> args;
    // "d" is never created, so DIR names a directory that does not exist yet; FILE is the empty
    // file written above; CLOSED points at a port from free_port, where nothing listens.
    for (const auto& arg : GetParam().args)
        args.push_back(arg == "DIR"    ? (dir / "d").string()
                       : arg == "FILE" ? (dir / "file").string()
                       : arg == "CLOSED" ? "https://127.0.0.1:" + std::to_string(free_port())
                                         : arg);
    const RunResult result = kivpatch(args);
    EXPECT_EQ(result.exit_code, GetParam().status) << result.err;
    // rfind with position 0 acts as a starts-with test; the empty prefix of the version cases
    // always matches, so those cases check only the exit status.
    EXPECT_EQ(result.err.rfind(GetParam().err, 0), 0u) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitStatus,
    ::testing::Values(
        StatusCase{"NoCommand", {}, 2, "kivpatch: no command given"},
        StatusCase{"UnknownCommand", {"frobnicate"}, 2, "kivpatch: unknown command 'frobnicate'"},
        StatusCase{"UnknownOption", {"check", "--bogus"}, 2, "kivpatch: unrecognized option '--bogus'"},
        StatusCase{"MissingBase", {"update", "--dir", "DIR"}, 2, "kivpatch: update needs --base URL"},
        StatusCase{"MissingDir", {"verify"}, 2, "kivpatch: verify needs --dir DIR"},
        StatusCase{"GcWithoutStore", {"gc"}, 2, "kivpatch: gc needs --store STORE"},
        StatusCase{"NegativeKeep", {"gc", "--store", "DIR", "--keep", "-1"}, 2, "kivpatch: --keep needs a count"},
        StatusCase{"PromoteWithoutVersion", {"promote", "--store", "DIR"}, 2, "kivpatch: promote needs one VERSION"},
        StatusCase{"BadRate", {"update", "--dir", "DIR", "--base", "CLOSED", "--limit-rate", "8MB"}, 2,
                   "kivpatch: --limit-rate: '8MB' is not a transfer rate"},
        StatusCase{"QuietTakesNoValue", {"update", "--quiet=yes"}, 2, "kivpatch: option '--quiet' takes no value"},
        StatusCase{"NoRecord", {"verify", "--dir", "DIR"}, 1, "kivpatch: nothing installed in "},
        StatusCase{"ServerDown", {"update", "--dir", "DIR", "--base", "CLOSED", "--platform", "linux"}, 1,
                   "kivpatch: fetching https://127.0.0.1:"},
        StatusCase{"CheckAFile", {"check", "--dir", "FILE", "--base", "CLOSED", "--platform", "linux"}, 1,
                   "kivpatch: "},
        StatusCase{"NoStore", {"gc", "--store", "DIR"}, 1, "kivpatch: there is no store at "},
        StatusCase{"ShortVersion", {"-V"}, 0, ""},
        StatusCase{"LongVersion", {"--version"}, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProgramVersion, PrintsNameAndVersion) {
    EXPECT_EQ(kivpatch({"-V"}).out, kivpatch({"--version"}).out);
    EXPECT_TRUE(std::regex_match(kivpatch({"-V"}).out, std::regex("kivpatch [0-9]+\\.[0-9]+\\.[0-9]+\n")));
}

// The manual page says what the help texts say, and man renders it cleanly.
TEST(ManualPage, RendersEveryCommandAndOptionWithoutWarnings) {
    // The page is looked for beside the built binary.
    const fs::path page = fs::path(KIVPATCH_BIN).parent_path() / "kivpatch.1.gz";
    ASSERT_TRUE(fs::exists(page)) << page;
    // --warnings makes man report rendering problems on standard error, which must stay empty;
    // LC_ALL=C and MANWIDTH keep the rendered text the same from one machine to the next.
    const RunResult shown = run({"man", "--warnings", "-l", page.string()}, {"LC_ALL=C", "MANWIDTH=100", "MAN_KEEP_FORMATTING="});
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_EQ(shown.err, "");
    for (const auto& command : commands) {
        // Each command needs a line that is exactly "kivpatch <command>".
        EXPECT_NE(shown.out.find("kivpatch " + command + "\n"), std::string::npos) << command;
        for (const auto& option : help_options(command))
            EXPECT_NE(shown.out.find(option), std::string::npos) << command << " " << option;
    }
    for (const char* section : {"\nSIGNING\n", "\nROLLBACK\n", "\nEXIT STATUS\n", "\nENVIRONMENT\n", "\nFILES\n"})
        EXPECT_NE(shown.out.find(section), std::string::npos) << section;
}

// What bash completion offers for `words` with the cursor on word
// `current`, run from `cwd`.
std::set<std::string> completion(const std::string& words, int current, const fs::path& cwd = fs::current_path()) {
    // COMP_WORDS takes `words` as bash array syntax, so '' gives an empty current word; the
    // function's COMPREPLY is printed one entry per line.
    const fs::path script = fs::path(KIV_SOURCE_DIR) / "cli/completion/kivpatch";
    const std::string program = "cd '" + cwd.string() + "' && source '" + script.string() + "'; COMP_WORDS=(" + words +
                                "); COMP_CWORD=" + std::to_string(current) +
                                "; _kivpatch; printf '%s\\n' \"${COMPREPLY[@]}\"";
    // Only the built program's directory and the system directories are on PATH, so any kivpatch
    // the script runs by name is the built one.
    const std::string path = "PATH=" + fs::path(KIVPATCH_BIN).parent_path().string() + ":/usr/bin:/bin";
    const RunResult result = run({"bash", "--norc", "-c", program}, {path});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::set<std::string> offered;
    std::size_t start = 0;
    // With an empty COMPREPLY, printf still prints a single newline; the resulting empty line is
    // dropped here, which gives an empty set.
    for (std::size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1)
        if (end > start) offered.insert(result.out.substr(start, end - start));
    return offered;
}

// Completion offers what each command's help lists, so the two cannot drift.
TEST(BashCompletion, OffersCommandsAndEachCommandsOptions) {
    // Cursor on word 1: only the two commands that begin with "p".
    EXPECT_EQ(completion("kivpatch p", 1), (std::set<std::string>{"publish", "promote"}));
    for (const auto& command : commands) {
        std::set<std::string> expected = help_options(command);
        EXPECT_EQ(completion("kivpatch " + command + " --", 2), expected) << command;
    }
    // An empty current word after --chunking offers every chunking mode.
    EXPECT_EQ(completion("kivpatch publish --chunking ''", 3), (std::set<std::string>{"cdc", "fixed"}));
}

// Key and CA files where an option takes one (and folders to look in), and
// the versions a store keeps where promote takes one.
TEST(BashCompletion, OffersKeyFilesAndKeptVersions) {
    TempDir dir("kiv-completion");
    // keys/old exists only as the parent of x, so it shows up as a folder; notes.txt, the .minisig
    // file and the mac release are the names that must not show up where they do not belong.
    for (const char* name : {"keys/content.key", "keys/content.pub", "keys/my ca.pem", "keys/ca.crt", "keys/notes.txt",
                             "keys/old/x", "store/linux/releases/1.0.0.json", "store/linux/releases/1.1.0.json",
                             "store/linux/releases/1.1.0.json.minisig", "store/mac/releases/2.0.0.json"}) {
        write_file(dir / name, "");
    }
    using Set = std::set<std::string>;
    EXPECT_EQ(completion("kivpatch publish src --sign keys/", 4, dir.path()), (Set{"keys/content.key", "keys/old"}));
    EXPECT_EQ(completion("kivpatch update --pubkey keys/", 3, dir.path()), (Set{"keys/content.pub", "keys/old"}));
    EXPECT_EQ(completion("kivpatch check --ca-file keys/", 3, dir.path()),
              (Set{"keys/my ca.pem", "keys/ca.crt", "keys/old"}));
    // Versions come from the .json names under store/linux/releases; the .minisig beside
    // 1.1.0.json adds nothing.
    EXPECT_EQ(completion("kivpatch promote --store store ''", 4, dir.path()), (Set{"1.0.0", "1.1.0"}));
    EXPECT_EQ(completion("kivpatch promote --store store 1.1", 4, dir.path()), (Set{"1.1.0"}));
    EXPECT_EQ(completion("kivpatch promote --platform mac --store store ''", 6, dir.path()), (Set{"2.0.0"}));
    // A --store that does not exist, or no --store at all, offers nothing.
    EXPECT_EQ(completion("kivpatch promote --store nowhere ''", 4, dir.path()), Set{});
    EXPECT_EQ(completion("kivpatch promote ''", 2, dir.path()), Set{});
}

// What a publisher's build machine gets from `cmake --install`.
TEST(InstallRules, InstallTheCommandItsManualPageAndCompletion) {
    TempDir prefix("kiv-cli-install-prefix");
    // Installs only the kivpatch component into an empty prefix, so every file found under it came
    // from that component.
    const RunResult installed =
        run({"cmake", "--install", KIV_BUILD_DIR, "--component", "kivpatch", "--prefix", prefix.path().string()});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    const auto files = all_files(prefix.path());
    for (const char* wanted : {"bin/kivpatch", "share/bash-completion/completions/kivpatch", "share/man/man1/kivpatch.1.gz"})
        EXPECT_TRUE(files.contains(wanted)) << wanted;
}

}  // namespace
}  // namespace kiv::testing
