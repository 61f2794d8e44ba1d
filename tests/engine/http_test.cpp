/*
 * Exercises the HTTP Agent against a static NginxServer and a scripted FaultServer: plain fetches
 * with queries, certificate trust, error statuses, one agent shared across threads, failures
 * injected at each stage, body size limits, pacing limits, redirect downgrades and cancelling
 * asynchronous fetches. Each test builds its files in a TempDir, starts a server rooted there, and
 * passes the server's CA file through trusting() so TLS verification succeeds. Failures are
 * checked by their Failure::Stage and by a fragment of the error's chain_form text. The last tests
 * cover the helpers with_query and parse_rate, which need no server.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <set>
#include <fmt/format.h>
#include <thread>

#include "kivpatch/http.hpp"
#include "kivtest/child_process.hpp"
#include "kivtest/fault_server.hpp"
#include "kivtest/files.hpp"
#include "kivtest/nginx_server.hpp"
#include "kivtest/temp_dir.hpp"

namespace {

using kiv::testing::FaultServer;
using kiv::testing::NginxServer;
using kiv::testing::TempDir;
using kivpatch::http::Agent;
using kivpatch::http::AgentOptions;
using kivpatch::http::Failure;
using kivpatch::http::Request;

// Only ca_file is set; every other option keeps its AgentOptions default.
AgentOptions trusting(const std::filesystem::path& ca) {
    AgentOptions o;
    o.ca_file = ca;
    return o;
}

TEST(HttpAgentFetch, ReadsBodyAndSendsQuery) {
    TempDir root;
    kiv::testing::write_file(root / "mac/latest.json", "{\"hello\":1}");
    NginxServer nginx({.root = root.path()});
    Agent agent(trusting(nginx.ca_file()));

    // The expected target shows the escaping: the space in "a b" becomes %20 and the & in "c&d"
    // becomes %26, with the pairs kept in the given order.
    auto r = agent.get({.url = nginx.base_url() + "/mac/latest.json", .query = {{"t", "17"}, {"a b", "c&d"}}});
    ASSERT_TRUE(r) << r.error().error.chain_form();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"hello\":1}");
    auto log = nginx.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target, "/mac/latest.json?t=17&a%20b=c%26d");
}

TEST(HttpAgentFetch, UntrustedCertificateFails) {
    TempDir root;
    kiv::testing::write_file(root / "x", "x");
    NginxServer nginx({.root = root.path()});
    Agent agent;  // the system's CAs only
    // Without the test CA the handshake fails, and that is reported at the request stage, not the
    // body stage.
    auto r = agent.get({.url = nginx.base_url() + "/x"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, Failure::Stage::request);
}

TEST(HttpAgentFetch, ErrorStatusIsAFailureUnlessAsked) {
    TempDir root;
    NginxServer nginx({.root = root.path()});
    Agent agent(trusting(nginx.ca_file()));
    auto failed = agent.get({.url = nginx.base_url() + "/missing"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().stage, Failure::Stage::request);
    EXPECT_NE(failed.error().error.chain_form().find("404"), std::string::npos) << failed.error().error.chain_form();

    // With fail_on_error_status off, the 404 comes back as an ordinary response carrying its
    // status.
    auto answered = agent.get({.url = nginx.base_url() + "/missing", .fail_on_error_status = false});
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 404);
}

// Six threads share one Agent: every body arrives whole and the requests
// ride on a handful of kept-alive connections, not one each.
TEST(HttpAgentFetch, SharedAcrossThreadsReusesConnections) {
    TempDir root;
    // Each file gets its own size and pattern, so a body swapped between threads or cut short
    // fails the comparison.
    for (int i = 0; i < 60; ++i) kiv::testing::write_file(root / std::to_string(i), kiv::testing::pattern_bytes(5000 + i, i));
    NginxServer nginx({.root = root.path()});
    Agent agent(trusting(nginx.ca_file()));
    std::atomic<int> next{0}, good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            // next++ on the atomic hands out each index exactly once across all six threads; a
            // thread stops once the counter passes 59.
            for (int i = next++; i < 60; i = next++) {
                auto r = agent.get({.url = fmt::format("{}/{}", nginx.base_url(), i)});
                if (r && r->body == kiv::testing::pattern_bytes(5000 + i, i)) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, 60);
    std::set<std::uint64_t> connections;
    // Each logged request carries the id of the connection it came on; up to 12, twice the thread
    // count, are allowed, against 60 if every request opened its own.
    for (const auto& r : nginx.requests()) connections.insert(r.connection);
    EXPECT_LE(connections.size(), 12u);
}

// One injected fault: steps is the FaultServer rule as JSON, and stage and text are what the
// resulting Failure must show.
struct FaultCase {
    const char* name;
    const char* steps;
    Failure::Stage stage;
    const char* text;  // part of the error text
};

// Makes gtest print just the case name in test output instead of the struct's bytes.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }


class HttpAgentFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(HttpAgentFaults, FailAtTheRightStage) {
    const auto& c = GetParam();
    TempDir root;
    // At 200000 bytes, a truncate at 1000 or a stall after 1000 leaves most of the body unsent.
    kiv::testing::write_file(root / "object", kiv::testing::pattern_bytes(200000, 1));
    FaultServer server(root.path());
    server.rule("/object", c.steps);
    auto options = trusting(server.ca_file());
    // With 1000 B/s over 2 s, the Stalled case ends after about two seconds of crawling.
    options.low_speed_limit = 1000;
    options.low_speed_time = std::chrono::seconds(2);
    Agent agent(options);

    auto r = agent.get({.url = server.base_url() + "/object"});
    ASSERT_FALSE(r) << "status " << r->status;
    EXPECT_EQ(r.error().stage, c.stage);
    // An empty text, as in the Reset, Truncated and Stalled cases, is found in any message, so
    // only the stage is checked there.
    EXPECT_NE(r.error().error.chain_form().find(c.text), std::string::npos) << r.error().error.chain_form();

    // The agent stays usable after any failure.
    server.clear_rules();
    auto again = agent.get({.url = server.base_url() + "/object"});
    ASSERT_TRUE(again) << again.error().error.chain_form();
    EXPECT_EQ(again->body.size(), 200000u);
}

// OverLimit sends 67108865 bytes, one past the 67108864 (64 MiB) that the error text names; the
// get sets no .limit, so that is the ceiling it meets.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpAgentFaults,
    ::testing::Values(FaultCase{"NotFound", R"([{"status":404}])", Failure::Stage::request, "404"},
                      FaultCase{"ServerError", R"([{"status":500}])", Failure::Stage::request, "500"},
                      FaultCase{"Reset", R"([{"reset":true}])", Failure::Stage::request, ""},
                      FaultCase{"Truncated", R"([{"truncate":1000}])", Failure::Stage::body, ""},
                      FaultCase{"Stalled", R"([{"stall_after":1000}])", Failure::Stage::body, ""},
                      FaultCase{"OverLimit", R"([{"body_size":67108865}])", Failure::Stage::body,
                                "longer than 67108864 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpAgentLimits, BodyOfExactlyTheLimitIsRead) {
    FaultServer server;
    // 1048576 is 1 MiB; the first get sets its limit to exactly that and succeeds, the second sets
    // it one byte lower and fails while reading the body.
    server.rule("/big", R"([{"body_size":1048576}])");
    Agent agent(trusting(server.ca_file()));
    auto ok = agent.get({.url = server.base_url() + "/big", .limit = 1048576});
    ASSERT_TRUE(ok) << ok.error().error.chain_form();
    EXPECT_EQ(ok->body.size(), 1048576u);
    auto over = agent.get({.url = server.base_url() + "/big", .limit = 1048575});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().stage, Failure::Stage::body);
}

// One pacing case; deadline and floor go straight into the request, and text is the expected
// body-stage error fragment.
struct PaceCase {
    const char* name;
    bool announced;      // Content-Length sent (fault server) or not (nginx, gzip on the fly)
    std::uint64_t rate;  // bytes per second the server sends the 40000-byte body at
    Request::Deadline deadline;
    Request::RateFloor floor;
    const char* text;  // part of the body-stage error; null when the body arrives
};

void PrintTo(const PaceCase& c, std::ostream* out) { *out << c.name; }

class HttpAgentPace : public ::testing::TestWithParam<PaceCase> {};

TEST_P(HttpAgentPace, SlowBodiesEndAtTheirLimit) {
    const auto& c = GetParam();
    TempDir root;
    const std::string content = kiv::testing::pattern_bytes(40000, 3);
    kiv::testing::write_file(root / "object", content);
    std::unique_ptr<FaultServer> fault;
    std::unique_ptr<NginxServer> nginx;
    // Announced cases are paced by a fault-server rate rule; the others by nginx's limit_rate with
    // gzip on, so no length is known ahead.
    if (c.announced) {
        fault = std::make_unique<FaultServer>(root.path());
        fault->rule("/object", fmt::format(R"([{{"rate":{}}}])", c.rate));
    } else {
        nginx = std::make_unique<NginxServer>(kiv::testing::NginxOptions{
            .root = root.path(), .limit_rate = c.rate, .extra_server_config = "    gzip on;\n    gzip_types *;\n"});
    }
    Agent agent(trusting(c.announced ? fault->ca_file() : nginx->ca_file()));
    const std::string base = c.announced ? fault->base_url() : nginx->base_url();

    // Coding::any lets the gzip-encoded nginx body through; the comparison below shows the caller
    // receives the decoded content.
    auto r = agent.get({.url = base + "/object",
                        .coding = kivpatch::http::Coding::any,
                        .deadline = c.deadline,
                        .rate_floor = c.floor});
    if (c.text == nullptr) {
        ASSERT_TRUE(r) << r.error().error.chain_form();
        EXPECT_EQ(r->body, content);
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().stage, Failure::Stage::body);
        EXPECT_NE(r.error().error.chain_form().find(c.text), std::string::npos) << r.error().error.chain_form();
    }
}

using std::chrono::milliseconds;

// Worked numbers: AnnouncedBodyInTime allows 1 s plus 40000/20000 = 2 s, 3 s in all, and at 40000
// B/s the body needs only 1 s; UnannouncedBodyInTime sends 40000 bytes at 80000 B/s in half a
// second, well above the 20000 asked for; UnderTheRateFloor's 2000 B/s is a quarter of the 8000
// B/s floor, while AboveTheRateFloor's 20000 B/s clears it.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpAgentPace,
    ::testing::Values(
        // 1 s plus 40000 bytes at 40000 B/s: the body needs 10 s.
        PaceCase{"DeadlineOfTheAnnouncedLength", true, 4000, {milliseconds(1000), 40000}, {}, "of 40000 bytes arrived within 2 s"},
        PaceCase{"AnnouncedBodyInTime", true, 40000, {milliseconds(1000), 20000}, {}, nullptr},
        // No length: what has come must keep up with 40000 B/s after 1 s.
        PaceCase{"DeadlineMovesWithWhatArrived", false, 4000, {milliseconds(1000), 40000}, {}, "below 40000 bytes per second"},
        PaceCase{"UnannouncedBodyInTime", false, 80000, {milliseconds(1000), 20000}, {}, nullptr},
        PaceCase{"UnderTheRateFloor", true, 2000, {}, {8000, milliseconds(500)}, "below 8000 bytes per second"},
        PaceCase{"AboveTheRateFloor", true, 20000, {}, {8000, milliseconds(500)}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// What starts on https stays there: TLS alone vouches for the manifest and
// the release document, so a redirect to plain http is refused even when
// a plain server would answer it; one to https is followed.
TEST(HttpAgentRedirects, NeverDowngradeToPlainHttp) {
    TempDir root;
    kiv::testing::write_file(root / "object", "the real bytes");
    FaultServer server(root.path());
    // A second, plain-HTTP server on a free port serves the same root, so a followed downgrade
    // would return the real bytes and the refusal below cannot pass by accident.
    std::uint16_t plain_port = kiv::testing::free_port();
    kiv::testing::ChildProcess plain({"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(plain_port),
                                      "--directory", root.path().string()});
    // Waits for the child to listen before any redirect points at it.
    ASSERT_TRUE(kiv::testing::wait_for_port(plain_port, 10000));
    std::string plain_url = fmt::format("http://127.0.0.1:{}/object", plain_port);
    server.rule("/to-plain", fmt::format(R"([{{"status":302,"location":"{}"}}])", plain_url));
    // The https redirect points back at this fault server's /object, which has no rule and serves
    // the file.
    server.rule("/to-tls", fmt::format(R"([{{"status":301,"location":"{}/object"}}])", server.base_url()));
    Agent agent(trusting(server.ca_file()));

    auto downgraded = agent.get({.url = server.base_url() + "/to-plain"});
    ASSERT_FALSE(downgraded) << "followed a redirect to " << plain_url;
    // The refused downgrade is reported at the request stage.
    EXPECT_EQ(downgraded.error().stage, Failure::Stage::request);

    auto followed = agent.get({.url = server.base_url() + "/to-tls"});
    ASSERT_TRUE(followed) << followed.error().error.chain_form();
    EXPECT_EQ(followed->body, "the real bytes");

    // The plain server is real and would have answered.
    auto direct = agent.get({.url = plain_url});
    ASSERT_TRUE(direct) << direct.error().error.chain_form();
    EXPECT_EQ(direct->body, "the real bytes");
}

// Fetches run side by side on the agent's network thread; one cancelled
// midway hears so, and the others and the next request go on as usual.
TEST(HttpAgentFetchAsync, RunsSideBySideAndCancelsMidway) {
    TempDir root;
    std::string content = kiv::testing::pattern_bytes(1 << 20, 5);
    kiv::testing::write_file(root / "big", content);
    kiv::testing::write_file(root / "small", "small");
    // Slow after the first bytes, so the cancel finds it under way.
    NginxServer nginx({.root = root.path(), .limit_rate = 64 * 1024, .limit_rate_after = 4096});
    Agent agent(trusting(nginx.ca_file()));

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<kivpatch::http::Outcome> small;
    std::optional<kivpatch::http::Outcome> big;
    // fetch returns a handle when the transfer starts, used later by cancel; callbacks run on the
    // agent's network thread, hence the mutex and condition variable.
    auto started = agent.fetch({.url = nginx.base_url() + "/big"}, [&](kivpatch::http::Outcome outcome) {
        std::lock_guard lock(mutex);
        big = std::move(outcome);
        changed.notify_all();
    });
    ASSERT_TRUE(started);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(agent.fetch({.url = nginx.base_url() + "/small"}, [&](kivpatch::http::Outcome outcome) {
            std::lock_guard lock(mutex);
            small.push_back(std::move(outcome));
            changed.notify_all();
        }));
    }
    {
        std::unique_lock lock(mutex);
        // Waiting for all 20 small bodies shows they finish while the big one is still in flight:
        // at 64 KiB/s after the first 4096 bytes, 1 MiB needs about 16 s.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return small.size() == 20; }));
        EXPECT_FALSE(big) << "the slow body cannot be whole yet";
    }
    for (const auto& outcome : small) {
        ASSERT_TRUE(outcome) << outcome.error().error.chain_form();
        EXPECT_EQ(outcome->body, "small");
    }
    // Cancelling delivers an error outcome through the big fetch's own callback, which the wait
    // below depends on.
    agent.cancel(*started);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return big.has_value(); }));
    }
    ASSERT_FALSE(*big);
    EXPECT_EQ(big->error().error.short_form(), "the transfer was cancelled");

    // A plain get after the cancel shows the agent still serves new requests.
    auto again = agent.get({.url = nginx.base_url() + "/small"});
    ASSERT_TRUE(again) << again.error().error.chain_form();
    EXPECT_EQ(again->body, "small");
}

TEST(HttpWithQuery, AppendsEscapedParameters) {
    // An empty parameter list leaves the URL untouched; after an existing query the new pairs
    // follow an &, and "ä/" is escaped byte by byte as UTF-8 (%C3%A4) with the slash as %2F.
    EXPECT_EQ(kivpatch::http::with_query("https://h/p", {}), "https://h/p");
    EXPECT_EQ(kivpatch::http::with_query("https://h/p", {{"t", "0"}}), "https://h/p?t=0");
    EXPECT_EQ(kivpatch::http::with_query("https://h/p?x=1", {{"t", "5"}, {"k", "ä/"}}), "https://h/p?x=1&t=5&k=%C3%A4%2F");
}

// Rates read as curl's --limit-rate reads them; anything else is refused
// with a message that says what a rate looks like.
TEST(HttpRateText, ReadsCurlsFormAndRefusesTheRest) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;  // none: refused
    };
    // Suffixes are K, M or G in either case, each a power of 1024: 500K is 512000 and 8M is
    // 8388608. 17179869184 is 2^34, so 17179869184G would be 2^64, one past the largest uint64,
    // and is refused like the malformed forms.
    const std::vector<Case> cases{
        {"0", 0},          {"2000", 2000},       {"500K", 500u << 10},     {"500k", 500u << 10},
        {"8M", 8u << 20},  {"8m", 8u << 20},     {"1G", 1u << 30},         {"", std::nullopt},
        {"M", std::nullopt}, {"-1", std::nullopt}, {"1.5M", std::nullopt}, {"8MB", std::nullopt},
        {"8 M", std::nullopt}, {"8T", std::nullopt}, {"17179869184G", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = kivpatch::http::parse_rate(c.text);
        if (c.value) {
            ASSERT_TRUE(got) << c.text << ": " << got.error().chain_form();
            EXPECT_EQ(*got, *c.value) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text << " gave " << *got;
            // Every refusal carries this one message with the offending text quoted, the empty
            // text included.
            EXPECT_EQ(got.error().chain_form(),
                      fmt::format("'{}' is not a transfer rate: give bytes per second, optionally with K, M or G "
                                  "(powers of 1024), e.g. 500K or 8M",
                                  c.text));
        }
    }
}

}  // namespace
