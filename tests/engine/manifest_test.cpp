/*
 * Tests reading and writing of release manifests. The helpers chunk, file and manifest build
 * manifest JSON text from defaults that form a valid one-file release, and a case overrides one
 * piece; parse_both_ways runs every document through the copying reader, the in-place buffer
 * reader and the chunkless Listing reader and requires them to agree on success, value and error
 * text. Parameterised suites then cover accepted forms, malformed JSON, unsafe paths and digests,
 * and releases that parse but cannot be installed, each checked by a fragment of the error. The
 * remaining tests cover compact writing, round trips, the Listing scan and loading from disk.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include <fmt/format.h>

#include "kivpatch/listing.hpp"
#include "kivpatch/manifest.hpp"
#include "kivtest/files.hpp"
#include "kivtest/temp_dir.hpp"

namespace {

using kivpatch::Manifest;

// Two valid digests, each 64 lowercase hex characters.
const std::string h1(64, 'a');
const std::string h2(64, 'b');

// size and packed are raw JSON text, so a case can pass an out-of-range number, a string or a
// negative.
std::string chunk(const std::string& hash = h1, std::string size = "3", std::string packed = "5") {
    return R"({"hash":")" + hash + R"(","size":)" + size + R"(,"packed":)" + packed + "}";
}
// path is raw JSON including its quotes, and extra is spliced in after the hash, so it must begin
// with a comma; the defaults, size 3 with one chunk of size 3, agree.
std::string file(std::string path = R"("bin/game")", std::string size = "3", std::string chunks = "[" + chunk() + "]",
                 std::string extra = "") {
    return R"({"path":)" + path + R"(,"size":)" + size + R"(,"hash":")" + h2 + R"(")" + extra + R"(,"chunks":)" +
           chunks + "}";
}
// The default launch, bin/game, names the default file, so manifest() alone is a valid release.
std::string manifest(std::string files = "[" + file() + "]", std::string extra = "", std::string launch = "bin/game") {
    return R"({"version":"1.2.0","platform":"linux","launch":")" + launch + R"(")" + extra + R"(,"files":)" + files + "}";
}
// A file of no content at `path`.
std::string empty_file(const std::string& path) { return file(R"(")" + path + R"(")", "0", "[]"); }

struct ReadCase {
    std::string name;
    std::string json;
    std::string error;  // empty: must parse; "*": any failure
};

class ManifestReading : public ::testing::TestWithParam<ReadCase> {};

// Every entry point of the reader: from a view (copied), from a buffer
// given up to it (padded in place), which the record and the server's
// manifest take, and into the chunkless listing a quick check reads, which
// must take and refuse exactly the same documents.
kivpatch::Result<Manifest> parse_both_ways(const std::string& json) {
    // Each reader gets its own copy of the text, since the buffer readers work on the buffer they
    // are given.
    std::string buffer = json;
    auto in_place = Manifest::parse_buffer(buffer);
    auto copied = Manifest::parse(json);
    std::string listing_buffer = json;
    auto listing = kivpatch::Listing::parse_buffer(listing_buffer);
    // These are EXPECTs, so a disagreement is reported but the copying reader's result is still
    // returned for the caller's own checks.
    EXPECT_EQ(in_place.has_value(), copied.has_value()) << json;
    EXPECT_EQ(listing.has_value(), copied.has_value()) << json;
    if (in_place && copied) {
        EXPECT_EQ(*in_place, *copied);
    } else if (!in_place && !copied) {
        EXPECT_EQ(in_place.error().chain_form(), copied.error().chain_form());
    }
    if (listing && copied) {
        // Listing::of derives the listing a strict parse implies, so a successful listing read
        // must equal it.
        EXPECT_EQ(*listing, kivpatch::Listing::of(*copied)) << json;
    } else if (!listing && !copied) {
        EXPECT_EQ(listing.error().chain_form(), copied.error().chain_form());
    }
    return copied;
}

TEST_P(ManifestReading, FollowsTheReadingRules) {
    const auto& c = GetParam();
    auto parsed = parse_both_ways(c.json);
    // An empty error means the case must parse; "*" accepts any failure without checking its text.
    if (c.error.empty()) {
        ASSERT_TRUE(parsed) << parsed.error().chain_form();
    } else {
        ASSERT_FALSE(parsed) << "parsed: " << c.json;
        if (c.error != "*") {
            EXPECT_NE(parsed.error().chain_form().find(c.error), std::string::npos) << parsed.error().chain_form();
        }
    }
}

// Worked sums: file_size_above_32_bits fills 4294967296 with chunks of 4294967295 and 1; the size
// mismatches compare the declared size to the chunk sum, e.g. 3 + 2 = 5 against 6 for data/b.pak;
// packed 67108864 is accepted, while one more is refused in ManifestUninstallable. Errors name the
// field by its place, as files[0].chunks[0].size, and duplicate or missing fields by their key.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestReading,
    ::testing::Values(
        ReadCase{"plain", manifest(), ""},
        ReadCase{"keys_in_any_order",
                 R"({"files":[)" + empty_file("a") + R"(],"launch":"a","platform":"p","version":"v"})", ""},
        ReadCase{"unknown_keys_at_every_level",
                 manifest("[" + file(R"("bin/game")", "3", std::string("[") + R"({"x":[1,{"y":null}],"hash":")" + h1 +
                                                                R"(","size":3,"packed":5,"z":"w"})" + "]",
                                     R"(,"note":{"a":[true,false]})") +
                          "]",
                          R"(,"notes":"release notes")"),
                 ""},
        // Forms the listing reader leaves to the strict one, which takes them.
        ReadCase{"escaped_strings",
                 R"({"version":"1.\u0032","platform":"p","launch":"b\/g","files":[{"path":"b\/g","size":0,"hash":"\u0062)" +
                     std::string(63, 'b') + R"(","chunks":[]}]})",
                 ""},
        ReadCase{"chunks_before_size",
                 R"({"version":"1","platform":"p","launch":"a","files":[{"chunks":[)" + chunk() +
                     R"(],"path":"a","hash":")" + h2 + R"(","size":3}]})",
                 ""},
        ReadCase{"negative_zero_size", manifest("[" + file(R"("a")", "-0", "[]") + "]", "", "a"), ""},
        ReadCase{"empty_chunks", manifest("[" + file(R"("empty")", "0", "[]") + "]", "", "empty"), ""},
        ReadCase{"trailing_whitespace", manifest() + " \t\r\n\n", ""},
        ReadCase{"file_size_above_32_bits",
                 manifest("[" + file(R"("a")", "4294967296", "[" + chunk(h1, "4294967295") + "," + chunk(h2, "1") + "]") +
                              "]",
                          "", "a"),
                 ""},
        ReadCase{"exec_false", manifest("[" + file(R"("a")", "3", "[" + chunk() + "]", R"(,"exec":false)") + "]", "", "a"),
                 ""},
        // Only the exact first component ".kiv" is the engine's folder.
        ReadCase{"kiv_lookalikes_are_ordinary",
                 manifest("[" + file(R"(".KIV/x")") + "," + file(R"(".kivx")") + "," + file(R"(".kiv.json")") + "," +
                              file(R"("a/.kiv/installed.json")") + "," + file(R"("x.kiv")") + "]",
                          "", ".KIV/x"),
                 ""},
        // Names that share a beginning without one lying inside the other;
        // in byte order "a-b" and "a.b" come between "a" and "a/…".
        ReadCase{"shared_prefixes_are_not_folders",
                 manifest("[" + empty_file("bin/game") + "," + empty_file("a") + "," + empty_file("ab") + "," +
                          empty_file("a-b/c") + "," + empty_file("a.b") + "," + empty_file("bin/game2") + "," +
                          empty_file("bin/gam") + "]"),
                 ""},
        ReadCase{"size_above_chunks", manifest("[" + file(R"("bin/game")", "4") + "]"),
                 R"(files[0]: "bin/game" has size 4 but its chunk sizes add up to 3)"},
        ReadCase{"size_below_chunks", manifest("[" + file(R"("bin/game")", "2") + "]"),
                 R"(files[0]: "bin/game" has size 2 but its chunk sizes add up to 3)"},
        ReadCase{"size_without_chunks", manifest("[" + file(R"("a")", "3", "[]") + "]"),
                 R"(files[0]: "a" has size 3 but its chunk sizes add up to 0)"},
        ReadCase{"size_mismatch_names_the_later_file",
                 manifest("[" + file() + "," + file(R"("data/b.pak")", "6", "[" + chunk() + "," + chunk(h2, "2") + "]") +
                          "]"),
                 R"(files[1]: "data/b.pak" has size 6 but its chunk sizes add up to 5)"},
        // A sum kept in 32 bits would wrap to the declared 0.
        ReadCase{"chunk_sum_beyond_32_bits",
                 manifest("[" + file(R"("a")", "0", "[" + chunk(h1, "4294967295") + "," + chunk(h2, "1") + "]") + "]"),
                 R"(files[0]: "a" has size 0 but its chunk sizes add up to 4294967296)"},
        ReadCase{"size_max_64_bits_unfilled", manifest("[" + file(R"("a")", "18446744073709551615") + "]"),
                 "has size 18446744073709551615 but its chunk sizes add up to 3"},
        ReadCase{"second_value_after_object", manifest() + " {}", "*"},
        ReadCase{"trailing_garbage", manifest() + "x", "*"},
        // Found by fuzzing: quotes out of step, so strings and bare words
        // alternate. A reader that skips what it does not consume lets
        // that through.
        ReadCase{"quotes_out_of_step",
                 R"({"version":"1","platform":"linux","launch":".KIV+a","files":[{"path":".KIV/a","size":0,"hash":"aaaaaaaaaaaa^aaaaaaaaa","chunks":[]},{"path":".Kash":","chunks":[{"hash":"aYabtbbbbbbbbbbbbbbb","size":4294967295,"packed":0}]},{"path":"b","","chunks":[]},{"path":".KIV/a"e":0,"hash":"aaaaaaaaaaaa^aaaaaaaaa","chunks":[]},"size":0,"hash":"","chunks":[]},{"path":".KIaaaa","size":0,"hash":"aaaaaaaaaaaapunch.kc@a","chunks":[]}]})",
                 "improper structure"},
        ReadCase{"not_an_object", "[]", "manifest: invalid type: an array, expected an object"},
        ReadCase{"not_json", "hello", "*"},
        ReadCase{"missing_version", R"({"platform":"p","launch":"a","files":[]})", "missing field `version`"},
        ReadCase{"first_missing_in_declaration_order", R"({"files":[]})", "missing field `version`"},
        ReadCase{"missing_chunks", manifest(R"([{"path":"a","size":0,"hash":"x"}])"),
                 "files[0]: missing field `chunks`"},
        ReadCase{"duplicate_path", manifest(R"([{"path":"a","path":"b","size":0,"hash":"x","chunks":[]}])"),
                 "files[0]: duplicate field `path`"},
        ReadCase{"duplicate_top_level", R"({"version":"1","version":"2","platform":"p","launch":"a","files":[]})",
                 "duplicate field `version`"},
        ReadCase{"null_version", R"({"version":null,"platform":"p","launch":"a","files":[]})",
                 "version: invalid type: null, expected a string"},
        ReadCase{"null_exec", manifest("[" + file(R"("a")", "3", "[]", R"(,"exec":null)") + "]"),
                 "files[0].exec: invalid type: null"},
        ReadCase{"exec_as_number", manifest("[" + file(R"("a")", "3", "[]", R"(,"exec":1)") + "]"),
                 "expected a boolean"},
        ReadCase{"size_as_string", manifest("[" + file(R"("a")", R"("3")") + "]"), "files[0].size: invalid type"},
        ReadCase{"negative_size", manifest("[" + file(R"("a")", "-1") + "]"), "is negative"},
        ReadCase{"fractional_size", manifest("[" + file(R"("a")", "1.5") + "]"), "floating-point"},
        ReadCase{"size_above_64_bits", manifest("[" + file(R"("a")", "18446744073709551616") + "]"), "*"},
        ReadCase{"chunk_size_above_32_bits",
                 manifest("[" + file(R"("a")", "3", "[" + chunk(h1, "4294967296") + "]") + "]"),
                 "files[0].chunks[0].size: invalid value: 4294967296 is out of range"},
        ReadCase{"chunk_packed_above_32_bits",
                 manifest("[" + file(R"("a")", "3", "[" + chunk(h1, "3", "4294967296") + "]") + "]"),
                 "files[0].chunks[0].packed"},
        ReadCase{"chunk_size_max_32_bits_packed_at_the_object_limit",
                 manifest("[" + file(R"("a")", "4294967295", "[" + chunk(h1, "4294967295", "67108864") + "]") + "]", "",
                          "a"),
                 ""},
        ReadCase{"files_not_array", manifest("{}"), "files: invalid type: an object, expected an array"},
        ReadCase{"file_not_object", manifest("[1]"), "files[0]: invalid type: an integer, expected an object"}),
    [](const auto& info) { return info.param.name; });

// Trailing garbage, text that is not JSON and a document cut at 40 characters must each give a
// non-empty short message.
TEST(ManifestReadingErrors, MalformedDocumentsFailWithTheReadersText) {
    for (std::string doc : {manifest() + "x", std::string("hello"), manifest().substr(0, 40)}) {
        auto parsed = Manifest::parse(doc);
        ASSERT_FALSE(parsed) << doc;
        EXPECT_FALSE(parsed.error().short_form().empty());
    }
}

// Paths become files under the install directory and digests become URLs:
// anything that could escape either is refused while reading.
struct UnsafeCase {
    std::string name;
    std::string json;
    std::string error;
};

class ManifestUnsafeInput : public ::testing::TestWithParam<UnsafeCase> {};

// Going through all three readers, each must refuse the same value with the same text.
TEST_P(ManifestUnsafeInput, IsRefusedNamingTheValue) {
    auto parsed = parse_both_ways(GetParam().json);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().chain_form().find(GetParam().error), std::string::npos) << parsed.error().chain_form();
}

// The path is raw JSON with its quotes, placed in the default file.
std::string with_path(const std::string& p) { return manifest("[" + file(p) + "]"); }
std::string with_launch(const std::string& l) {
    // The files list is empty; the expected errors show the launch's own path check is what gets
    // reported.
    return R"({"version":"1","platform":"p","launch":)" + l + R"(,"files":[]})";
}

// Paths are refused when absolute or empty, or when they hold .., ., empty or trailing components,
// backslashes or NUL; a first component of exactly .kiv is the engine's folder. Chunk digests must
// be 64 lowercase hex characters, so upper-case, short or path-like ones are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestUnsafeInput,
    ::testing::Values(UnsafeCase{"absolute", with_path(R"("/etc/passwd")"), "unsafe path \"/etc/passwd\""},
                      UnsafeCase{"empty", with_path(R"("")"), "files[0].path: unsafe path \"\""},
                      UnsafeCase{"dotdot", with_path(R"("../outside")"), "unsafe path \"../outside\""},
                      UnsafeCase{"inner_dotdot", with_path(R"("a/../../b")"), "unsafe path"},
                      UnsafeCase{"dot", with_path(R"("a/./b")"), "unsafe path"},
                      UnsafeCase{"empty_component", with_path(R"("a//b")"), "unsafe path"},
                      UnsafeCase{"trailing_slash", with_path(R"("a/")"), "unsafe path"},
                      UnsafeCase{"backslash", with_path(R"("a\\..\\b")"), "unsafe path"},
                      UnsafeCase{"nul", with_path(R"("a\u0000b")"), "unsafe path"},
                      UnsafeCase{"engine_dir", with_path(R"(".kiv")"),
                                 R"(files[0].path: path ".kiv" is inside the engine's own directory ".kiv")"},
                      UnsafeCase{"engine_record", with_path(R"(".kiv/installed.json")"),
                                 R"(path ".kiv/installed.json" is inside the engine's own directory)"},
                      UnsafeCase{"engine_marker", with_path(R"(".kiv/updating")"), R"(path ".kiv/updating")"},
                      UnsafeCase{"engine_staging", with_path(R"(".kiv/staging/bin/game")"),
                                 R"(path ".kiv/staging/bin/game")"},
                      UnsafeCase{"launch_absolute", with_launch(R"("/bin/sh")"), "launch: unsafe path \"/bin/sh\""},
                      UnsafeCase{"launch_dotdot", with_launch(R"("..")"), "launch: unsafe path"},
                      UnsafeCase{"launch_engine_record", with_launch(R"(".kiv/installed.json")"),
                                 R"(launch: path ".kiv/installed.json" is inside the engine's own directory ".kiv")"},
                      UnsafeCase{"launch_engine_dir", with_launch(R"(".kiv")"), R"(launch: path ".kiv" is inside)"},
                      UnsafeCase{"chunk_digest_upper_case",
                                 manifest("[" + file(R"("a")", "3", "[" + chunk(std::string(64, 'A')) + "]") + "]"),
                                 "invalid chunk digest"},
                      UnsafeCase{"chunk_digest_short",
                                 manifest("[" + file(R"("a")", "3", "[" + chunk("ab") + "]") + "]"),
                                 "invalid chunk digest \"ab\""},
                      UnsafeCase{"chunk_digest_path",
                                 manifest("[" + file(R"("a")", "3", "[" + chunk("../" + std::string(61, 'a')) + "]") +
                                          "]"),
                                 "invalid chunk digest"}),
    [](const auto& info) { return info.param.name; });

// What reads as JSON but could never be installed is refused while reading,
// before a single chunk is fetched, naming the field.
class ManifestUninstallable : public ::testing::TestWithParam<UnsafeCase> {};

// Unlike the unsafe cases, a document that wrongly parses is printed in the failure.
TEST_P(ManifestUninstallable, IsRefusedNamingTheField) {
    auto parsed = parse_both_ways(GetParam().json);
    ASSERT_FALSE(parsed) << GetParam().json;
    EXPECT_NE(parsed.error().chain_form().find(GetParam().error), std::string::npos) << parsed.error().chain_form();
}

std::string with_files(std::initializer_list<std::string> paths, std::string launch = "bin/game") {
    std::string files = "[";
    // A comma goes before every path but the first, detected by files still holding only the
    // opening bracket.
    for (const auto& p : paths) files += (files.size() > 1 ? "," : "") + empty_file(p);
    return manifest(files + "]", "", launch);
}
std::string with_file_hash(const std::string& hash) {
    // Only the file digest varies; the chunk keeps the valid h1 and the sizes still agree.
    return manifest(R"([{"path":"bin/game","size":3,"hash":")" + hash + R"(","chunks":[)" + chunk() + "]}]");
}

// Launch must name a listed file, not a folder or an engine path. Each path may appear once, and
// the error points back to the first index however far apart the two are. No path may lie inside
// another listed as a file, in either order; in byte order "a-b" and "a.b" sort between "a" and
// "a/x/y", so a file and a path inside it need not be neighbours when sorted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestUninstallable,
    ::testing::Values(
        UnsafeCase{"launch_names_no_file", with_files({"bin/game"}, "bin/gmae"),
                   R"(launch: "bin/gmae" names no file of the release)"},
        UnsafeCase{"launch_names_a_folder", with_files({"bin/game"}, "bin"), R"(launch: "bin" names no file)"},
        UnsafeCase{"launch_in_an_empty_release", manifest("[]"), R"(launch: "bin/game" names no file)"},
        UnsafeCase{"launch_names_a_listed_engine_file", with_files({"bin/game"}, ".kiv/installed.json"),
                   R"(launch: path ".kiv/installed.json" is inside the engine's own directory)"},
        UnsafeCase{"file_digest_upper_case", with_file_hash(std::string(64, 'B')),
                   "files[0].hash: invalid file digest \"BBBB"},
        UnsafeCase{"file_digest_short", with_file_hash(std::string(63, 'b')), "files[0].hash: invalid file digest"},
        UnsafeCase{"file_digest_long", with_file_hash(std::string(65, 'b')), "files[0].hash: invalid file digest"},
        UnsafeCase{"file_digest_not_hex", with_file_hash(std::string(63, 'b') + "g"), "invalid file digest"},
        UnsafeCase{"file_digest_empty", with_file_hash(""), R"(files[0].hash: invalid file digest "")"},
        UnsafeCase{"same_path_twice", with_files({"bin/game", "bin/game"}),
                   R"(files[1].path: "bin/game" is listed twice, first as files[0])"},
        UnsafeCase{"same_path_far_apart", with_files({"data/a", "bin/game", "data/b", "data/a"}),
                   R"(files[3].path: "data/a" is listed twice, first as files[0])"},
        UnsafeCase{"file_then_folder", with_files({"bin", "bin/game"}, "bin"),
                   R"(files[1].path: "bin/game" lies inside "bin", which files[0] makes a file)"},
        UnsafeCase{"folder_then_file", with_files({"bin/game", "bin"}),
                   R"(files[0].path: "bin/game" lies inside "bin", which files[1] makes a file)"},
        // Byte order puts "a-b" and "a.b" between "a" and "a/x/y".
        UnsafeCase{"file_and_deeper_folder_apart_in_byte_order", with_files({"bin/game", "a", "a-b", "a.b", "a/x/y"}),
                   R"(files[4].path: "a/x/y" lies inside "a", which files[1] makes a file)"},
        UnsafeCase{"packed_above_the_object_limit",
                   manifest("[" + file(R"("bin/game")", "3", "[" + chunk(h1, "3", "67108865") + "]") + "]"),
                   "files[0].chunks[0].packed: 67108865 bytes is more than the largest chunk object an update "
                   "downloads (67108864 bytes)"}),
    [](const auto& info) { return info.param.name; });

// A publisher's largest releases: the rules between files hold across all
// of them, and a repeat is found however far apart its two listings are.
TEST(ManifestUninstallable, RulesHoldAcrossAHundredThousandFiles) {
    // Built as a Manifest and written out, so the writer's output is what all three readers
    // receive.
    Manifest m;
    m.version = "1";
    m.platform = "linux";
    m.launch = "bin/game";
    m.files.push_back({"bin/game", 0, h1, true, {}});
    // Files 1 to 99999 spread over 97 folders as data/(i mod 97)/i.pak, so files[5] is
    // data/5/5.pak.
    for (int i = 1; i < 100000; ++i) m.files.push_back({fmt::format("data/{}/{}.pak", i % 97, i), 0, h2, false, {}});
    ASSERT_TRUE(parse_both_ways(m.to_bytes()));

    // Renaming the last entry, files[99999], to the name of files[5] makes a repeat 99994 entries
    // apart.
    m.files.back().path = "data/5/5.pak";
    auto twice = parse_both_ways(m.to_bytes());
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().chain_form().find(R"(files[99999].path: "data/5/5.pak" is listed twice, first as files[5])"),
              std::string::npos)
        << twice.error().chain_form();

    // A path under files[5]'s file must be refused the same way, naming both indices.
    m.files.back().path = "data/5/5.pak/inner";
    auto inside = parse_both_ways(m.to_bytes());
    ASSERT_FALSE(inside);
    EXPECT_NE(inside.error().chain_form().find(R"("data/5/5.pak/inner" lies inside "data/5/5.pak", which files[5])"),
              std::string::npos)
        << inside.error().chain_form();
}

TEST(ManifestUnsafeInput, AcceptsOrdinaryRelativePaths) {
    // Dots inside names, as in ..a and b.., and hidden folders are allowed; only whole . and ..
    // components count as dot components.
    for (auto p : {"a", "bin/game", "Game.app/Contents/MacOS/game", "..a/b..", ".hidden/x", "dir with space/ü.txt"}) {
        EXPECT_TRUE(kivpatch::manifest::is_safe_relative_path(p)) << p;
    }
}

Manifest sample() {
    Manifest m;
    // The version carries a quote, a backslash, a newline and the control byte 0x01 to exercise
    // escaping.
    m.version = "2.0.1 \"rc\" \\ \n\x01";
    m.platform = "linux";
    m.launch = "bin/game";
    // Chunk sizes 5 and 3 add up to the declared 8.
    m.files.push_back({"bin/game", 8, h2, true, {{h1, 5, 4}, {h2, 3, 3}}});
    // The path mixes characters that need escaping with non-ASCII ones that must stay as written.
    m.files.push_back({"data/\"quoted\"\n\x01/ünï/a/b", 0, h1, false, {}});
    m.files.push_back({"data/c", 5, h1, false, {{h1, 5, 4}}});
    return m;
}

TEST(ManifestWriting, IsCompactInDeclarationOrderWithExecOnlyWhenSet) {
    Manifest m;
    m.version = "1";
    m.platform = "mac";
    m.launch = "a/b";
    m.files.push_back({"a/b", 3, h2, true, {{h1, 3, 2}}});
    m.files.push_back({"c", 0, h1, false, {}});
    // Keys come in declaration order with no spaces, and exec appears only for the file where it
    // is true.
    EXPECT_EQ(m.to_bytes(), R"({"version":"1","platform":"mac","launch":"a/b","files":[)"
                            R"({"path":"a/b","size":3,"hash":")" + h2 + R"(","exec":true,"chunks":[{"hash":")" + h1 +
                                R"(","size":3,"packed":2}]},)"
                                R"({"path":"c","size":0,"hash":")" + h1 + R"(","chunks":[]}]})");
}

TEST(ManifestWriting, EscapesOnlyWhatJsonRequires) {
    Manifest m = sample();
    std::string bytes = m.to_bytes();
    EXPECT_NE(bytes.find(R"("data/\"quoted\"\n\u0001/ünï/a/b")"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find(R"("version":"2.0.1 \"rc\" \\ \n\u0001")"), std::string::npos) << bytes;
}

TEST(ManifestWriting, DropsUnknownKeysAndExecFalse) {
    // exec false and the unknown keys x and notes are accepted by the reader, and the check below
    // shows none is written back.
    auto parsed = Manifest::parse(manifest("[" + file(R"("a")", "3", "[" + chunk() + "]", R"(,"exec":false,"x":1)") + "]",
                                           R"(,"notes":"n")", "a"));
    ASSERT_TRUE(parsed);
    std::string bytes = parsed->to_bytes();
    EXPECT_EQ(bytes.find("notes"), std::string::npos);
    EXPECT_EQ(bytes.find("exec"), std::string::npos);
    EXPECT_EQ(bytes.find("\"x\""), std::string::npos);
}

TEST(ManifestWriting, RoundTripsThroughTheReader) {
    Manifest m = sample();
    // A file size beyond 32 bits, filled by two chunks.
    m.files[2] = {"data/big", 8589934590ull, h1, false, {{h1, 4294967295u, 7}, {h2, 4294967295u, 9}}};
    auto back = Manifest::parse(m.to_bytes());
    ASSERT_TRUE(back) << back.error().chain_form();
    // Equality after to_bytes and parse shows every field survives, escaped text included.
    EXPECT_EQ(*back, m);
}

// What a publisher writes, many files and chunks, as the listing reader
// takes it on its own: every file's path, size, digest and flag in order.
TEST(ManifestListing, KeepsEveryFileOfAWrittenManifest) {
    Manifest m;
    m.version = "3.1.0";
    m.platform = "linux";
    m.launch = "data/2/f299.dat";
    for (int i = 0; i < 300; ++i) {
        // For index i, a is 1000 + i and b is i mod 7, so file 299 has size 1299 + 5 = 1304, and
        // its odd index gives hash h1.
        std::uint32_t a = 1000u + static_cast<std::uint32_t>(i), b = static_cast<std::uint32_t>(i % 7);
        m.files.push_back({"data/" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".dat", std::uint64_t{a} + b,
                           i % 2 ? h1 : h2, i % 5 == 0, {{h1, a, a / 2}, {h2, b, b}}});
    }
    std::string bytes = m.to_bytes();
    auto listing = kivpatch::Listing::parse_buffer(bytes);
    ASSERT_TRUE(listing) << listing.error().chain_form();
    EXPECT_EQ(*listing, kivpatch::Listing::of(m));
    ASSERT_EQ(listing->size(), 300u);
    auto last = (*listing)[299];
    EXPECT_EQ(last.path, "data/2/f299.dat");
    // The test reads the byte just after the path and expects it to be NUL.
    EXPECT_EQ(last.path.data()[last.path.size()], '\0') << "paths are NUL-terminated for the system calls";
    EXPECT_EQ(last.size, 1299u + 299u % 7);
    EXPECT_EQ(last.hash, h1);
    EXPECT_EQ(listing->launch(), "data/2/f299.dat");
}

// A scan hands files on as it reads; a document it must leave to the strict
// reader midway is handed on again from index 0, whole.
TEST(ManifestListing, ScanStartsAgainWhenTheStrictReaderTakesOver) {
    // Collects each (index, path) pair the scan hands on; both documents below must scan
    // successfully.
    auto scan = [](std::string json) {
        std::vector<std::pair<std::size_t, std::string>> seen;
        auto head = kivpatch::Listing::scan(json, [&](std::size_t i, kivpatch::Listing::File f) {
            seen.emplace_back(i, std::string(f.path));
        });
        EXPECT_TRUE(head) << json;
        return seen;
    };
    using Seen = std::vector<std::pair<std::size_t, std::string>>;
    const std::string two = manifest("[" + file(R"("a")") + "," + file(R"("b\/c")") + "]", "", "a");
    // The escaped slash in b\/c is a form this scan leaves to the strict reader, so file 0 is
    // handed on once before the takeover and again, with file 1, after it; the unescaped document
    // hands each on once.
    EXPECT_EQ(scan(two), (Seen{{0, "a"}, {0, "a"}, {1, "b/c"}}));
    EXPECT_EQ(scan(manifest("[" + file(R"("a")") + "," + file(R"("b/c")") + "]", "", "a")), (Seen{{0, "a"}, {1, "b/c"}}));

    std::string refused = manifest("[" + file(R"("a")") + "," + file(R"("../b")") + "]");
    // Kept aside so the strict parse below reads the text as written, whatever scan does with its
    // buffer.
    std::string copy = refused;
    auto head = kivpatch::Listing::scan(refused, [](std::size_t, kivpatch::Listing::File) {});
    ASSERT_FALSE(head);
    // When the document is refused, scan's error must read exactly as the strict reader's.
    EXPECT_EQ(head.error().chain_form(), Manifest::parse(copy).error().chain_form());
}

TEST(ManifestLoad, NamesThePathInItsContext) {
    kiv::testing::TempDir dir;
    auto missing = Manifest::load(dir / "none.json");
    ASSERT_FALSE(missing);
    // The short form is the context naming the path; the chain adds the system message and the os
    // error code.
    EXPECT_EQ(missing.error().short_form(), "reading " + (dir / "none.json").string());
    EXPECT_EQ(missing.error().chain_form(),
              "reading " + (dir / "none.json").string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(missing.error().os_code(), 2);

    kiv::testing::write_file(dir / "bad.json", R"({"version":1})");
    auto bad = Manifest::load(dir / "bad.json");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().short_form(), "parsing " + (dir / "bad.json").string());
    // Two messages: the parsing context naming the file, and the reader's own complaint.
    EXPECT_EQ(bad.error().messages().size(), 2u);

    kiv::testing::write_file(dir / "good.json", sample().to_bytes());
    auto good = Manifest::load(dir / "good.json");
    // A file written from sample() loads back equal to it.
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, sample());
}

}  // namespace
