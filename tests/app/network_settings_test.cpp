// What the launcher takes from its environment for the network: the cap in
// KIV_LIMIT_RATE and the proxy variables libcurl reads, through the real
// back end, a real nginx and a real tinyproxy.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app_test_support.hpp"
#include "kivtest/nginx_server.hpp"
#include "kivtest/tinyproxy_server.hpp"
#include "settings.hpp"

namespace kiv::testing {
namespace {

// Sets an environment variable for one scope and puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(LauncherContentUrls, AreTheServerThenItsMirrors) {
    using List = std::vector<std::string>;
    EXPECT_EQ(app::content_urls("https://a.example"), List{"https://a.example"});
    EXPECT_EQ(app::content_urls("https://a.example  http://b.example:8080 "),
              (List{"https://a.example", "http://b.example:8080"}));
    EXPECT_EQ(app::content_urls(""), List{});
}

TEST(LauncherRateCap, ComesFromKivLimitRate) {
    {
        ScopedEnv cap("KIV_LIMIT_RATE", "2M");
        ASSERT_TRUE(app::limit_rate());
        EXPECT_EQ(*app::limit_rate(), std::uint64_t{2} << 20);
        EXPECT_EQ(app::default_settings().installer.agent.max_rate, std::uint64_t{2} << 20);
    }
    {
        ScopedEnv cap("KIV_LIMIT_RATE", "8MB");
        auto refused = app::limit_rate();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().chain_form().rfind("KIV_LIMIT_RATE: '8MB' is not a transfer rate", 0), 0u)
            << refused.error().chain_form();
    }
    ScopedEnv none("KIV_LIMIT_RATE", "");
    EXPECT_EQ(app::limit_rate().value_or(1), 0u);
    EXPECT_EQ(app::default_settings().installer.agent.max_rate, 0u);
}

// The launcher's check goes through the proxy the environment names, and
// with the content server down it falls back on a mirror.
TEST(LauncherNetwork, CheckGoesThroughTheProxyAndToTheMirror) {
    ContentServer server(sample_release());
    TinyProxy proxy;
    ScopedEnv via("https_proxy", proxy.url().c_str());
    ScopedEnv direct("no_proxy", "");
    TempDir tmp("kiv-app-proxy");
    Session session(tmp / "data");

    auto settings = offline_settings();
    settings.installer.mirrors = {server.nginx->base_url()};
    auto checked = session.call("check", "{}", settings);

    EXPECT_EQ(checked.payload, R"({"installed":null,"online":true,"needs_update":true})");
    EXPECT_NE(proxy.log().find("CONNECT 127.0.0.1:" + std::to_string(server.nginx->port())), std::string::npos)
        << proxy.log();
}

}  // namespace
}  // namespace kiv::testing
