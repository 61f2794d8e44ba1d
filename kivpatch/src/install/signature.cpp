/*
 * `installed_stamp` reads the signature kept in ".kiv" and turns it into the floor a newer release
 * must not fall below. `check_signature` verifies the raw bytes against the key, then tests the
 * trusted comment's platform, publish time, expiry and that floor in that order, returning the
 * stamp. `check_stamped` later compares that stamp with the parsed manifest's platform and
 * version. Both checks share `check_platform`, so a platform mismatch reads the same in each.
 */
#include "install/signature.hpp"

#include <fmt/format.h>

#include "install/session.hpp"
#include "install/tree.hpp"

namespace kivpatch::install::detail {
namespace {

using manifest::utc_text;

Status check_platform(const ReleaseStamp& stamp, std::string_view wanted) {
    if (stamp.platform == wanted) return {};
    return fail_msg(fmt::format("the signature is for platform {}, not {}", stamp.platform, wanted));
}

}  // namespace

std::optional<ReleaseStamp> installed_stamp(const Installer& installer, const minisign::PublicKey& key,
                                            std::uint64_t now) {
    // Opened without creating it: a missing install directory simply gives no floor.
    auto root = TreeDir::open_root(installer.dir(), RootCreate::no);
    if (!root) return std::nullopt;
    auto text = read_kiv_file(*root, record_signature_name);
    if (!text) return std::nullopt;
    auto signature = minisign::parse_signature_text(*text);
    // A signature of another key (one the publisher has since replaced)
    // says nothing about releases of this one.
    if (!signature || !minisign::verify_comment(key, *signature)) return std::nullopt;
    auto stamp = manifest::read_release_stamp(signature->trusted_comment);
    if (!stamp) return std::nullopt;
    // Kept before mis-dated releases were refused: as a floor it would
    // refuse every release until its date, so it counts for nothing.
    if (stamp->published > now + published_skew) return std::nullopt;
    return std::move(*stamp);
}

Result<ReleaseStamp> check_signature(const minisign::PublicKey& key, const minisign::Signature& signature,
                                     std::string_view bytes, std::string_view platform, std::uint64_t now,
                                     const std::optional<ReleaseStamp>& installed) {
    // The bytes are verified first, so no field of the trusted comment is read before the key has
    // vouched for it.
    if (auto verified = minisign::verify(key, signature, bytes, "latest.json"); !verified) {
        return fail(std::move(verified.error()));
    }
    auto stamp = manifest::read_release_stamp(signature.trusted_comment);
    if (!stamp) return fail(std::move(stamp.error()));
    if (auto same = check_platform(*stamp, platform); !same) return fail(std::move(same.error()));
    // With now = 1000000 and published_skew = 86400, a stamp published at 1086400 passes and one
    // at 1086401 fails.
    if (stamp->published > now + published_skew) {
        return fail_msg(fmt::format("latest.json is stamped as published at {}, more than a day after this "
                                    "computer's clock ({})",
                                    utc_text(stamp->published), utc_text(now)));
    }
    // Expiry is optional. Because the test is >=, a stamp whose expiry equals `now` already counts
    // as expired.
    if (stamp->expires && now >= *stamp->expires) {
        return fail_msg(fmt::format("latest.json expired at {} (published at {}): the server is serving an "
                                    "out-of-date release",
                                    utc_text(*stamp->expires), utc_text(stamp->published)));
    }
    // Equal publish times pass, so fetching the installed release again is accepted; only a
    // strictly earlier release is refused.
    if (installed && stamp->published < installed->published) {
        return fail_msg(fmt::format("latest.json (version {}, published at {}) is older than the installed release "
                                    "(version {}, published at {})",
                                    stamp->version, utc_text(stamp->published), installed->version,
                                    utc_text(installed->published)));
    }
    return stamp;
}

Status check_stamped(const ReleaseStamp& stamp, std::string_view manifest_platform, std::string_view manifest_version) {
    // The manifest the server offers for this platform was checked before
    // parsing; the one inside it must be this platform's too.
    if (auto same = check_platform(stamp, manifest_platform); !same) return same;
    // This is a plain equality test; no ordering between versions is applied here.
    if (stamp.version != manifest_version) {
        return fail_msg(fmt::format("the signature is for version {}, but latest.json is version {}", stamp.version,
                                    manifest_version));
    }
    return {};
}

}  // namespace kivpatch::install::detail
