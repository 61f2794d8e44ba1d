#include <gtest/gtest.h>

#include <set>
#include <fmt/format.h>
#include <thread>

#include "kivpatch/http.hpp"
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

    auto answered = agent.get({.url = nginx.base_url() + "/missing", .fail_on_error_status = false});
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 404);
}

// Six threads share one Agent: every body arrives whole and the requests
// ride on a handful of kept-alive connections, not one each.
TEST(HttpAgentFetch, SharedAcrossThreadsReusesConnections) {
    TempDir root;
    for (int i = 0; i < 60; ++i) kiv::testing::write_file(root / std::to_string(i), kiv::testing::pattern_bytes(5000 + i, i));
    NginxServer nginx({.root = root.path()});
    Agent agent(trusting(nginx.ca_file()));
    std::atomic<int> next{0}, good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = next++; i < 60; i = next++) {
                auto r = agent.get({.url = fmt::format("{}/{}", nginx.base_url(), i)});
                if (r && r->body == kiv::testing::pattern_bytes(5000 + i, i)) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, 60);
    std::set<std::uint64_t> connections;
    for (const auto& r : nginx.requests()) connections.insert(r.connection);
    EXPECT_LE(connections.size(), 12u);
}

struct FaultCase {
    const char* name;
    const char* steps;
    Failure::Stage stage;
    const char* text;  // part of the error text
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }


class HttpAgentFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(HttpAgentFaults, FailAtTheRightStage) {
    const auto& c = GetParam();
    TempDir root;
    kiv::testing::write_file(root / "object", kiv::testing::pattern_bytes(200000, 1));
    FaultServer server(root.path());
    server.rule("/object", c.steps);
    auto options = trusting(server.ca_file());
    options.low_speed_limit = 1000;
    options.low_speed_time = std::chrono::seconds(2);
    Agent agent(options);

    auto r = agent.get({.url = server.base_url() + "/object"});
    ASSERT_FALSE(r) << "status " << r->status;
    EXPECT_EQ(r.error().stage, c.stage);
    EXPECT_NE(r.error().error.chain_form().find(c.text), std::string::npos) << r.error().error.chain_form();

    // The agent stays usable after any failure.
    server.clear_rules();
    auto again = agent.get({.url = server.base_url() + "/object"});
    ASSERT_TRUE(again) << again.error().error.chain_form();
    EXPECT_EQ(again->body.size(), 200000u);
}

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
    server.rule("/big", R"([{"body_size":1048576}])");
    Agent agent(trusting(server.ca_file()));
    auto ok = agent.get({.url = server.base_url() + "/big", .limit = 1048576});
    ASSERT_TRUE(ok) << ok.error().error.chain_form();
    EXPECT_EQ(ok->body.size(), 1048576u);
    auto over = agent.get({.url = server.base_url() + "/big", .limit = 1048575});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().stage, Failure::Stage::body);
}

TEST(HttpWithQuery, AppendsEscapedParameters) {
    EXPECT_EQ(kivpatch::http::with_query("https://h/p", {}), "https://h/p");
    EXPECT_EQ(kivpatch::http::with_query("https://h/p", {{"t", "0"}}), "https://h/p?t=0");
    EXPECT_EQ(kivpatch::http::with_query("https://h/p?x=1", {{"t", "5"}, {"k", "ä/"}}), "https://h/p?x=1&t=5&k=%C3%A4%2F");
}

}  // namespace
