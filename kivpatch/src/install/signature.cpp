#include "install/signature.hpp"

#include <fmt/format.h>

#include "install/session.hpp"
#include "install/tree.hpp"
#include "kivpatch/release_stamp.hpp"

namespace kivpatch::install::detail {

std::optional<std::uint64_t> installed_published(const Installer& installer, const minisign::PublicKey& key) {
    auto root = TreeDir::open_root(installer.dir(), RootCreate::no);
    if (!root) return std::nullopt;
    auto text = read_kiv_file(*root, record_signature_name);
    if (!text) return std::nullopt;
    auto signature = minisign::parse_signature_text(*text);
    // A signature of another key (one the publisher has since replaced)
    // says nothing about releases of this one.
    if (!signature || !minisign::verify_comment(key, *signature)) return std::nullopt;
    auto stamp = kivpatch::manifest::read_release_stamp(signature->trusted_comment);
    if (!stamp) return std::nullopt;
    return stamp->published;
}

Status check_signed(const minisign::PublicKey& key, const minisign::Signature& signature, std::string_view bytes,
                    std::string_view platform, std::string_view manifest_platform, std::string_view manifest_version,
                    std::optional<std::uint64_t> floor) {
    if (auto verified = minisign::verify(key, signature, bytes, "latest.json"); !verified) return verified;
    auto stamp = kivpatch::manifest::read_release_stamp(signature.trusted_comment);
    if (!stamp) return fail(std::move(stamp.error()));
    // Both: the manifest the server offers for this platform, and the one
    // the signature was made for, must be this platform's.
    for (std::string_view wanted : {platform, manifest_platform}) {
        if (stamp->platform != wanted) {
            return fail_msg(fmt::format("the signature is for platform {}, not {}", stamp->platform, wanted));
        }
    }
    if (stamp->version != manifest_version) {
        return fail_msg(fmt::format("the signature is for version {}, but latest.json is version {}", stamp->version,
                                    manifest_version));
    }
    if (floor && stamp->published < *floor) {
        return fail_msg(fmt::format("latest.json was published at {}, before the installed release (published at {})",
                                    stamp->published, *floor));
    }
    return {};
}

}  // namespace kivpatch::install::detail
