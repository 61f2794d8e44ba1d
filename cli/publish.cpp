// `kivpatch publish`: options, checks and the summary around publish_release.
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "command.hpp"
#include "kivpatch/manifest.hpp"
#include "kivpatch/release_stamp.hpp"
#include "options.hpp"
#include "progress_display.hpp"
#include "publisher.hpp"
#include "releases.hpp"
#include "units.hpp"

namespace kivpatch::cli {
namespace {

// The three {} placeholders are filled at run time, in order, with the host platform,
// default_level and default_delta_level (see run_publish). The text therefore must hold no other
// braces.
constexpr std::string_view help = R"(Usage: kivpatch publish SRC --store STORE --version V --launch PATH [OPTION]...

Turns the directory SRC into a release: writes every chunk object the store
lacks to STORE/chunks/xx/DIGEST, then the kept copy STORE/P/releases/V.json,
then STORE/P/latest.json. The store is a plain static tree for any web
server. A file is executable when its owner may execute it. A symbolic link
that resolves to a file inside SRC is published as that file; links that
leave SRC, dangle or loop are refused, all named in one error. Progress
goes to standard error, the summary to standard output.

  --store STORE        the chunk store (created when missing)
  --version V          the release's semantic version (1.4.0, 2.0.0-rc.1)
  --platform P         the platform the release is for (default: {})
  --launch PATH        the executable the launcher starts, relative to SRC
  --force              publish a version older than the latest, or replace
                       a published version's content
  --no-follow          refuse every symbolic link in SRC
  --level N            zstd level of new objects (default: {})
  --chunking KIND      cdc (content-defined, the default) or fixed
  --chunk-size BYTES   average chunk size for cdc, the size for fixed
                       (default: 1MiB; K, M, G suffixes are powers of 1024)
  --sign KEYFILE       sign the manifest with this minisign secret key into
                       STORE/P/latest.json.minisig and releases/V.json.minisig
                       (runs minisign, which asks for a protected key's
                       password on the terminal or reads it from standard
                       input); without --sign earlier signatures there are
                       removed
  --expires DAYS       with --sign: the signature stops vouching for the
                       manifest DAYS days (1 to 3650) after publishing, so
                       a mirror that keeps serving it after that is found
                       out; publish again before then
  --delta-from V       also make deltas for players of the kept release V
                       (repeatable); the current latest gets them anyway
  --delta-level N      zstd level of deltas (default: {}); 19 makes deltas
                       of a rebuilt program some 20 % smaller, publishing
                       some 9 times slower
  --no-deltas          make no deltas: players fetch whole chunk objects
  -q, --quiet          no progress and no summary
  -h, --help           show this help
)";

// Each option's id, which parse_args hands back with its value. The quiet option uses common_quiet
// from quiet_spec instead of a value of its own here.
enum Id { store, version, platform, launch, level, chunking, chunk_size, force, no_follow, sign, expires, delta_from,
          delta_level, no_deltas };
// Each entry gives the long name, whether the option takes a value (only force, no-follow and
// no-deltas are plain flags) and the Id that read_options switches on.
constexpr OptionSpec specs[] = {
    {"store", true, store},       {"version", true, version},   {"platform", true, platform},
    {"launch", true, launch},     {"level", true, level},       {"chunking", true, chunking},
    {"chunk-size", true, chunk_size}, {"force", false, force}, {"no-follow", false, no_follow},
    {"sign", true, sign},             {"expires", true, expires},   {"delta-from", true, delta_from},
    {"delta-level", true, delta_level}, {"no-deltas", false, no_deltas}, quiet_spec,
};

// Ten years in days, the upper bound of --expires given in the help text.
constexpr long max_expires_days = 3650;

// "./bin/game" and "bin//game" name "bin/game".
std::string normal_launch(std::string_view launch) {
    // Purely lexical, so no file is looked at. The normal form is what is_safe_relative_path
    // checks and what list_release matches against each listed file's path, so "./bin/game" still
    // finds "bin/game".
    return std::filesystem::path(launch).lexically_normal().generic_string();
}

// A zstd compression level, as --level and --delta-level take it.
Result<int> parse_level(std::string_view name, std::string_view value) {
    // parse_integer's error already names the option, so it is passed on unchanged.
    auto n = parse_integer(name, value);
    if (!n) return fail(std::move(n).error());
    // zstd's bounds come from the linked library, and the lower one is negative. A value outside
    // them is refused here rather than inside the compressor after files have been read.
    if (*n < ZSTD_minCLevel() || *n > ZSTD_maxCLevel())
        return fail_msg(fmt::format("{} must be {} to {}, not {}", name, ZSTD_minCLevel(), ZSTD_maxCLevel(), *n));
    return static_cast<int>(*n);
}

// What read_options yields: the options for publish_release plus whether progress and summary are
// silenced.
struct Command {
    PublishOptions options;
    Quiet quiet = Quiet::no;
};

// Nothing when --help was asked for. Every failure is a usage error.
Result<std::optional<Command>> read_options(int argc, char** argv) {
    // Unknown options and missing values fail here as usage errors, before anything below runs.
    auto parsed = parse_args("publish", argc, argv, specs);
    if (!parsed) return fail(std::move(parsed).error());
    // --help wins over every other option and operand: nothing else is checked when it is present.
    if (parsed->help) return std::nullopt;

    Command command;
    PublishOptions& options = command.options;
    // The default, replaced by --platform wherever that appears on the line.
    options.platform = host_platform();
    // Chunking kind and size are gathered first and combined by chunker_params only after the
    // loop. This lets "--chunk-size 4M --chunking fixed" work in either order.
    Chunking kind = Chunking::cdc;
    std::uint64_t size = default_chunk_size;
    // These flags tell "not given" apart from a value equal to the default. For example,
    // --delta-level 3 with --no-deltas is still refused.
    bool have_store = false, have_version = false, have_launch = false, have_delta_level = false;
    // Options are taken in command-line order. A repeated value option keeps its last value, while
    // --delta-from gathers every value.
    for (const auto& [id, value] : parsed->options) {
        switch (id) {
        case store: options.store = value; have_store = true; break;
        case version: options.version = value; have_version = true; break;
        case platform: options.platform = value; break;
        // Normalised now, so the later checks and the file lookup all see one spelling.
        case launch: options.launch = normal_launch(value); have_launch = true; break;
        case force: options.force = Force::yes; break;
        case no_follow: options.links = Links::refuse; break;
        case common_quiet: command.quiet = Quiet::yes; break;
        case sign: options.sign_key = value; break;
        case no_deltas: options.deltas = false; break;
        case delta_from:
            // Only the form is checked here. Whether the store keeps that release is found out by
            // delta_sources during publishing.
            if (!is_release_version(value))
                return fail_msg(fmt::format("--delta-from must be a published version such as 1.4.0, not '{}'", value));
            options.delta_from.push_back(value);
            break;
        // Braces scope the local n, which each case declares afresh.
        case expires: {
            auto n = parse_integer("--expires", value);
            if (!n) return fail(std::move(n).error());
            // Ten years is beyond any release's useful life; more is a typo.
            if (*n < 1 || *n > max_expires_days)
                return fail_msg(fmt::format("--expires must be 1 to {} days, not {}", max_expires_days, *n));
            // The range check above keeps the value within 1 to 3650, which fits in 32 bits.
            options.expires_days = static_cast<std::uint32_t>(*n);
            break;
        }
        case level: {
            auto n = parse_level("--level", value);
            if (!n) return fail(std::move(n).error());
            options.level = *n;
            break;
        }
        case delta_level: {
            auto n = parse_level("--delta-level", value);
            if (!n) return fail(std::move(n).error());
            options.delta_level = *n;
            have_delta_level = true;
            break;
        }
        case chunking: {
            auto k = parse_chunking(value);
            if (!k) return fail(std::move(k).error());
            kind = *k;
            break;
        }
        case chunk_size: {
            auto n = parse_bytes("--chunk-size", value);
            if (!n) return fail(std::move(n).error());
            size = *n;
            break;
        }
        }
    }
    // Operands are counted only after every option is read. None gets a pointer to --help; two or
    // more get a plainer message.
    if (parsed->operands.size() != 1)
        return fail_msg(parsed->operands.empty() ? "publish needs the source directory SRC (see 'kivpatch publish --help')"
                                                 : "publish takes one source directory SRC");
    options.source = parsed->operands[0];
    if (!have_store) return fail_msg("publish needs --store STORE");
    if (!have_version) return fail_msg("publish needs --version V");
    // Required because may_replace and the release stamp order releases by semantic version.
    if (!is_release_version(options.version))
        return fail_msg(fmt::format("--version must be a semantic version such as 1.4.0 or 2.0.0-rc.1, not '{}'",
                                    options.version));
    if (!have_launch) return fail_msg("publish needs --launch PATH");
    if (auto named = check_platform_name(options.platform); !named) return fail(std::move(named.error()));
    // Checked after normalising, so "a/../b" is judged as "b".
    if (!manifest::is_safe_relative_path(options.launch))
        return fail_msg(fmt::format("--launch must be a relative path inside SRC, not '{}'", options.launch));
    // Both cross-option checks run after the loop, so the order in which the conflicting options
    // were given does not matter.
    if (!options.deltas && !options.delta_from.empty()) return fail_msg("--delta-from and --no-deltas contradict each other");
    if (!options.deltas && have_delta_level) return fail_msg("--delta-level and --no-deltas contradict each other");
    // expires_days is set only by --expires, so an unset optional means the option was absent.
    if (options.expires_days && !options.sign_key)
        return fail_msg("--expires needs --sign: only a signature can carry an expiry");
    // When signing, the key must be readable and the platform/version comment must be buildable
    // now. Otherwise signing would fail only after every chunk had been packed. The comment built
    // here is thrown away; publishing builds the real one with timestamps.
    if (options.sign_key) {
        // Found out now rather than after every chunk has been packed.
        if (::access(options.sign_key->c_str(), R_OK) != 0)
            return fail(Error::last_system().context(fmt::format("reading {}", options.sign_key->string())));
        auto comment = manifest::release_comment({.platform = options.platform, .version = options.version});
        if (!comment) return fail(std::move(comment).error());
    }
    // Chunking kind and size are validated together; for example, a size that is out of range for
    // the chosen kind fails here as a usage error.
    auto params = chunker_params(kind, size);
    if (!params) return fail(std::move(params).error());
    options.chunker = *params;
    return command;
}

// Formats over/under with two decimals: ratio(3000, 1000) gives "3.00x". A zero divisor gives "-",
// as when a release has no chunk bytes.
std::string ratio(std::uint64_t over, std::uint64_t under) {
    return under == 0 ? "-" : fmt::format("{:.2f}x", static_cast<double>(over) / static_cast<double>(under));
}

}  // namespace

// Returns 0 for --help and for a successful publish. Otherwise it returns the exit code from
// exit_usage for bad options, or from exit_failure for a failed publish.
int run_publish(int argc, char** argv) {
    auto command = read_options(argc, argv);
    if (!command) return exit_usage(command.error());
    // An empty optional means --help: the text goes to standard output and nothing is published.
    if (!*command) {
        std::fputs(fmt::format(fmt::runtime(help), host_platform(), default_level, default_delta_level).c_str(), stdout);
        return 0;
    }
    PublishOptions& options = (*command)->options;
    // The display writes to standard error and is silenced by --quiet through display_for.
    // Standard output is kept for the summary.
    ProgressDisplay display(stderr, display_for(stderr, (*command)->quiet));
    // Captures display by reference. Both display and options live until this function returns,
    // which is after publish_release's last report.
    options.progress = [&display](const PublishProgress& p) {
        display.report_work("publishing", p.bytes_done, p.bytes,
                            fmt::format("{} of {} files, {} new {}", p.files_done, p.files, p.new_objects,
                                        p.new_objects == 1 ? "object" : "objects"));
    };
    auto summary = publish_release(options);
    // The progress line is finished on either outcome, before any error or summary is printed.
    display.finish(summary ? Outcome::done : Outcome::failed);
    if (!summary) return exit_failure(summary.error());
    // --quiet drops the summary too, leaving only the exit status.
    if ((*command)->quiet == Quiet::yes) return 0;

    const PublishSummary& s = *summary;
    // Dedup compares all file bytes with the bytes of distinct chunks. Compression compares
    // distinct chunk bytes with their packed objects. The deltas line shows delta bytes, the
    // packed size of the chunk objects they stand for, and the difference between the two as the
    // saving.
    std::fputs(fmt::format("published {} for {} to {}\n"
                           "files        {}\n"
                           "bytes        {} ({})\n"
                           "chunks       {} distinct of {}\n"
                           "new objects  {} ({} packed)\n"
                           "dedup        {} (file bytes / distinct chunk bytes)\n"
                           "compression  {} (distinct chunk bytes {} / packed {})\n"
                           "deltas       {} ({} for chunk objects of {}, {} saved)\n",
                           options.version, options.platform, s.manifest.string(), s.files, s.bytes,
                           human_bytes(static_cast<double>(s.bytes)), s.distinct, s.chunks, s.new_objects,
                           human_bytes(static_cast<double>(s.new_packed)), ratio(s.bytes, s.distinct_bytes),
                           ratio(s.distinct_bytes, s.distinct_packed),
                           human_bytes(static_cast<double>(s.distinct_bytes)),
                           human_bytes(static_cast<double>(s.distinct_packed)), s.deltas.made,
                           human_bytes(static_cast<double>(s.deltas.bytes)),
                           human_bytes(static_cast<double>(s.deltas.packed)),
                           human_bytes(static_cast<double>(s.deltas.packed - s.deltas.bytes)))
                   .c_str(),
               stdout);
    return 0;
}

}  // namespace kivpatch::cli
