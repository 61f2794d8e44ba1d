// The page as compiled into the launcher: lookup rules, content types,
// the script hash source and the policy served with HTML.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "assets/assets.hpp"
#include "kivtest/child_process.hpp"
#include "kivtest/files.hpp"

namespace kiv::assets {
namespace {

// One case: the path requested and the path of the entry find_asset must return.
struct Lookup {
    const char* request;
    const char* served;
};

// A table with the shapes the rules tell apart.
constexpr std::array<Asset, 5> site{{
    {"/index.html", {}, 0, {}},
    {"/about.html", {}, 0, {}},
    {"/about/index.html", {}, 0, {}},
    {"/docs/index.html", {}, 0, {}},
    {"/style.css", {}, 0, {}},
}};

class AssetLookup : public ::testing::TestWithParam<Lookup> {};

// Every request must find some entry; the cases below show exact names matching with or without
// their leading slash, and every other path falling back to /index.html.
TEST_P(AssetLookup, ServesTheFileItselfElseThePage) {
    const Asset* asset = find_asset(site, GetParam().request);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->path, GetParam().served);
}

// Matching is case-sensitive: /STYLE.CSS does not reach /style.css and gets the page, as do
// directory paths such as /docs/ and names missing from the table.
INSTANTIATE_TEST_SUITE_P(Paths, AssetLookup,
                         ::testing::Values(Lookup{"/", "/index.html"}, Lookup{"", "/index.html"},
                                           Lookup{"/style.css", "/style.css"}, Lookup{"style.css", "/style.css"},
                                           Lookup{"/about.html", "/about.html"},
                                           Lookup{"/docs/index.html", "/docs/index.html"},
                                           Lookup{"/index", "/index.html"},
                                           // No other names are guessed: the page has
                                           // no links to pretty paths.
                                           Lookup{"/about", "/index.html"}, Lookup{"/docs", "/index.html"},
                                           Lookup{"/docs/", "/index.html"}, Lookup{"/missing.png", "/index.html"},
                                           Lookup{"/STYLE.CSS", "/index.html"}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// With no /index.html in the table there is nothing to fall back to, so even the root request
// returns null.
TEST(AssetLookupEmpty, NothingToServe) {
    constexpr std::array<Asset, 1> table{{{"/style.css", {}, 0, {}}}};
    EXPECT_EQ(find_asset(table, "/"), nullptr);
}

// The type follows the extension of the last path segment: /fonts.css/readme has .css only in a
// directory name and gets the generic type, as unlisted extensions such as .png and .zst do.
TEST(AssetContentType, ByExtension) {
    EXPECT_EQ(content_type("/index.html"), "text/html");
    EXPECT_EQ(content_type("/launcher.js"), "text/javascript");
    EXPECT_EQ(content_type("/launcher.css"), "text/css");
    EXPECT_EQ(content_type("/fonts/cinzel-700.woff2"), "font/woff2");
    EXPECT_EQ(content_type("/fonts/OFL-Cinzel.txt"), "text/plain");
    EXPECT_EQ(content_type("/archive.tar.zst"), "application/octet-stream");
    EXPECT_EQ(content_type("/icon.png"), "application/octet-stream");
    EXPECT_EQ(content_type("/fonts.css/readme"), "application/octet-stream");
}

TEST(EmbeddedAssets, EveryFileDecompressesToItsSource) {
    // The page's files as ui/files.cmake lists them.
    std::vector<std::string> files;
    // KIV_UI_FILES is one comma-separated string; each pass takes the text up to the next comma,
    // and once no comma is left the remainder is the last name and the loop ends.
    for (std::string_view list = KIV_UI_FILES; !list.empty();) {
        auto comma = list.find(',');
        files.emplace_back(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    auto table = embedded_assets();
    // The table must hold exactly the listed files, no more and no fewer.
    ASSERT_EQ(table.size(), files.size());
    for (const std::string& file : files) {
        const Asset* asset = find_asset(table, std::string("/") + file);
        // find_asset falls back to the page, so comparing paths proves the file itself was found.
        ASSERT_EQ(asset->path, std::string("/") + file);
        auto bytes = decompress(*asset);
        ASSERT_TRUE(bytes) << bytes.error().chain_form();
        EXPECT_EQ(*bytes, kiv::testing::read_file(std::string(KIV_UI_DIR) + "/" + file)) << file;
    }
}

TEST(EmbeddedAssets, IndexCarriesTheHashOfItsScript) {
    // The expected digest is computed from the source script with openssl and base64, outside the
    // code under test.
    auto digest = kiv::testing::run({"sh", "-c",
                                std::string("openssl dgst -sha256 -binary '") + KIV_UI_DIR +
                                    "/launcher.js' | base64 -w0"});
    ASSERT_EQ(digest.exit_code, 0) << digest.err;
    auto table = embedded_assets();
    // Only /index.html carries a hash source, exactly one; every other file must carry none.
    for (const auto& asset : table) {
        if (asset.path == "/index.html") {
            ASSERT_EQ(asset.script_hashes.size(), 1u);
            EXPECT_EQ(asset.script_hashes[0], "'sha256-" + digest.out + "'");
        } else {
            EXPECT_TRUE(asset.script_hashes.empty()) << asset.path;
        }
    }
}

TEST(EmbeddedAssets, DamagedDataIsAnError) {
    const Asset* index = find_asset(embedded_assets(), "/");
    std::string damaged(index->brotli.begin(), index->brotli.end());
    // Flipping bits in the middle of the compressed stream must make decompress fail with an error
    // naming the file.
    damaged[damaged.size() / 2] ^= 0x5a;
    Asset broken = *index;
    broken.brotli = {reinterpret_cast<const unsigned char*>(damaged.data()), damaged.size()};
    auto bytes = decompress(broken);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().chain_form(), "the embedded file /index.html is damaged");

    Asset longer = *index;
    // An intact stream whose declared size is one byte more than its real output must also fail,
    // so decompress compares the output length with size.
    longer.size += 1;
    EXPECT_FALSE(decompress(longer));
}

// A case: its name, the policy given, and the policy expected back.
struct Policy {
    const char* name;
    const char* base;
    const char* served;
};

class AssetPolicy : public ::testing::TestWithParam<Policy> {};

TEST_P(AssetPolicy, AddsTheHashSourcesToScriptSrc) {
    // The hash sources follow 'self' in script-src, in the order given.
    constexpr std::array<std::string_view, 2> hashes{"'sha256-AAA='", "'sha256-BBB='"};
    EXPECT_EQ(policy_with_scripts(GetParam().base, hashes), GetParam().served);
}

// An existing script-src is extended where it stands, otherwise a script-src is appended at the
// end; empty parts left by stray semicolons and spaces are dropped.
INSTANTIATE_TEST_SUITE_P(
    Policies, AssetPolicy,
    ::testing::Values(
        Policy{"shipped", "default-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'",
               "default-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; "
               "script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
        Policy{"existing_script_src", "script-src 'self'; default-src 'none'",
               "script-src 'self' 'sha256-AAA=' 'sha256-BBB='; default-src 'none'"},
        // 'self' is added where the directive lacks it, and only matched whole.
        Policy{"self_matched_whole", "script-src https://cdn.example 'self-ish'",
               "script-src https://cdn.example 'self-ish' 'self' 'sha256-AAA=' 'sha256-BBB='"},
        Policy{"stray_separators", " default-src 'self' ;; ",
               "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AssetPolicyNoHashes, KeepsSelf) {
    // With no hashes, the added directive holds only 'self'.
    EXPECT_EQ(policy_with_scripts("default-src 'self'", {}), "default-src 'self'; script-src 'self'");
}

}  // namespace
}  // namespace kiv::assets
