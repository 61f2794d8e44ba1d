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
#include "publisher.hpp"
#include "units.hpp"

namespace kivpatch::cli {
namespace {

constexpr std::string_view help = R"(Usage: kivpatch publish SRC --store STORE --version V --platform P --launch PATH [OPTION]...

Turns the directory SRC into a release: writes every chunk object the store
lacks to STORE/chunks/xx/DIGEST, then STORE/P/latest.json. The store is a
plain static tree for any web server. Only regular files and directories are
published; a file is executable when its owner may execute it.

  --store STORE        the chunk store (created when missing)
  --version V          the release's version label
  --platform P         the platform the release is for (default: {})
  --launch PATH        the file the launcher starts, relative to SRC
  --level N            zstd level of new objects (default: {})
  --chunking KIND      cdc (content-defined, the default) or fixed
  --chunk-size BYTES   average chunk size for cdc, the size for fixed
                       (default: 1MiB; K, M, G suffixes are powers of 1024)
  --sign KEYFILE       sign the manifest with this minisign secret key into
                       STORE/P/latest.json.minisig (runs minisign, which asks
                       for a protected key's password on the terminal or
                       reads it from standard input); without --sign an
                       earlier signature there is removed
  -h, --help           show this help
)";

enum Id { store, version, platform, launch, level, chunking, chunk_size, sign };
constexpr OptionSpec specs[] = {
    {"store", true, store},       {"version", true, version},   {"platform", true, platform},
    {"launch", true, launch},     {"level", true, level},       {"chunking", true, chunking},
    {"chunk-size", true, chunk_size}, {"sign", true, sign},
};

bool is_platform_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name == "chunks") return false;
    return name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") ==
           std::string_view::npos;
}

// Nothing when --help was asked for.
Result<std::optional<PublishOptions>> read_options(int argc, char** argv) {
    auto parsed = parse_args("publish", argc, argv, specs);
    if (!parsed) return fail(std::move(parsed).error());
    if (parsed->help) return std::nullopt;

    PublishOptions options;
    options.platform = host_platform();
    Chunking kind = Chunking::cdc;
    std::uint64_t size = default_chunk_size;
    bool have_store = false, have_version = false, have_launch = false;
    for (const auto& [id, value] : parsed->options) {
        switch (id) {
        case store: options.store = value; have_store = true; break;
        case version: options.version = value; have_version = true; break;
        case platform: options.platform = value; break;
        case launch: options.launch = value; have_launch = true; break;
        case level: {
            auto n = parse_integer("--level", value);
            if (!n) return fail(std::move(n).error());
            if (*n < ZSTD_minCLevel() || *n > ZSTD_maxCLevel())
                return fail_msg(fmt::format("--level must be {} to {}, not {}", ZSTD_minCLevel(),
                                            ZSTD_maxCLevel(), *n));
            options.level = static_cast<int>(*n);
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
        case sign: options.sign_key = value; break;
        }
    }
    if (parsed->operands.size() != 1)
        return fail_msg(parsed->operands.empty() ? "publish needs the source directory SRC (see 'kivpatch publish --help')"
                                                 : "publish takes one source directory SRC");
    options.source = parsed->operands[0];
    if (!have_store) return fail_msg("publish needs --store STORE");
    if (!have_version || options.version.empty()) return fail_msg("publish needs --version V, not empty");
    if (!have_launch) return fail_msg("publish needs --launch PATH");
    if (!is_platform_name(options.platform))
        return fail_msg(fmt::format("--platform must be a plain name of letters, digits, '.', '_' or '-', not '{}'",
                                    options.platform));
    if (!manifest::is_safe_relative_path(options.launch))
        return fail_msg(fmt::format("--launch must be a relative path inside SRC, not '{}'", options.launch));
    if (options.sign_key) {
        // Found out now rather than after every chunk has been packed.
        if (::access(options.sign_key->c_str(), R_OK) != 0)
            return fail(Error::last_system().context(fmt::format("reading {}", options.sign_key->string())));
        auto comment = manifest::release_comment({.platform = options.platform, .version = options.version});
        if (!comment) return fail(std::move(comment).error());
    }
    auto params = chunker_params(kind, size);
    if (!params) return fail(std::move(params).error());
    options.chunker = *params;
    return options;
}

std::string ratio(std::uint64_t over, std::uint64_t under) {
    return under == 0 ? "-" : fmt::format("{:.2f}x", static_cast<double>(over) / static_cast<double>(under));
}

}  // namespace

int run_publish(int argc, char** argv) {
    auto options = read_options(argc, argv);
    if (!options) return exit_failure(options.error());
    if (!*options) {
        std::fputs(fmt::format(fmt::runtime(help), host_platform(), default_level).c_str(), stdout);
        return 0;
    }
    auto summary = publish_release(**options);
    if (!summary) return exit_failure(summary.error());

    const PublishSummary& s = *summary;
    std::fputs(fmt::format("published {} for {} to {}\n"
                           "files        {}\n"
                           "bytes        {} ({})\n"
                           "chunks       {} distinct of {}\n"
                           "new objects  {} ({} packed)\n"
                           "dedup        {} (file bytes / distinct chunk bytes)\n"
                           "compression  {} (distinct chunk bytes {} / packed {})\n",
                           (*options)->version, (*options)->platform, s.manifest.string(), s.files, s.bytes,
                           human_bytes(static_cast<double>(s.bytes)), s.distinct, s.chunks, s.new_objects,
                           human_bytes(static_cast<double>(s.new_packed)), ratio(s.bytes, s.distinct_bytes),
                           ratio(s.distinct_bytes, s.distinct_packed),
                           human_bytes(static_cast<double>(s.distinct_bytes)),
                           human_bytes(static_cast<double>(s.distinct_packed)))
                   .c_str(),
               stdout);
    return 0;
}

}  // namespace kivpatch::cli
