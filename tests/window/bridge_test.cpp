// The shell's channel in a real web view: a probe page (probe_page/) calls
// commands, listens to events and fetches its own files, then reports.

#include <gtest/gtest.h>

#include <simdjson.h>

#include <string>

#include "kivtest/child_process.hpp"
#include "kivtest/temp_dir.hpp"
#include "x11_session.hpp"

namespace kiv::testing {
namespace {

// Strings come back without their quotes; any other value comes back as minified JSON, so numbers,
// arrays and null compare as text, such as [-1,-2,-3] or null.
std::string text(simdjson::dom::element e) {
    std::string_view s;
    return e.get(s) == simdjson::SUCCESS ? std::string(s) : simdjson::minify(e);
}

class ShellBridge : public ::testing::Test {
protected:
    // The probe runs once for the whole suite, under its own Xvfb and temporary home, and every
    // test reads the stored result. The display and the directories go away when this function
    // returns, after the probe has ended.
    static void SetUpTestSuite() {
        Xvfb x;
        TempDir home("kiv-probe");
        auto env = x.env();
        env.push_back("HOME=" + home.path().string());
        env.push_back("XDG_DATA_HOME=" + (home / "data").string());
        env.push_back("XDG_RUNTIME_DIR=" + home.path().string());
        result_ = new RunResult(run({KIV_TEST_PROBE}, env));
    }
    static void TearDownTestSuite() { delete result_; }

    // Each test checks for the exit code 7 that the report command requests, then parses stdout as
    // one JSON document. A parse failure is recorded as a test failure, and the value is returned
    // anyway.
    simdjson::dom::element report() {
        EXPECT_EQ(result_->exit_code, 7) << result_->err;
        auto doc = parser_.parse(result_->out);
        if (doc.error()) ADD_FAILURE() << "no report: " << result_->out << result_->err;
        return doc.value_unsafe();
    }

    static RunResult* result_;
    // One parser per test; the element report() returns points into it, so it stays valid only
    // within that test.
    simdjson::dom::parser parser_;
};

RunResult* ShellBridge::result_ = nullptr;

TEST_F(ShellBridge, HoldsEarlyEventsForTheFirstListenerButNotAnswers) {
    auto r = report();
    EXPECT_EQ(text(r["early"]), "early");
    EXPECT_EQ(text(r["after_listen"]), "[-1,-2,-3]");
}

TEST_F(ShellBridge, DeliversEventsFromOtherThreadsInOrderBeforeTheAnswer) {
    auto r = report();
    EXPECT_EQ(text(r["burst"]), "200");
    EXPECT_EQ(text(r["ticks_at_answer"]), "200");
    EXPECT_EQ(text(r["ticks_in_order"]), "true");
}

TEST_F(ShellBridge, RejectsWithTheErrorText) {
    auto r = report();
    EXPECT_EQ(text(r["unknown"]), "command self-update not found");
    EXPECT_EQ(text(r["failed"]), "it \"failed\"\nbadly");
}

TEST_F(ShellBridge, ServesFilesWithTheirTypePolicyOnHtmlAndThePageForUnknownPaths) {
    auto r = report();
    EXPECT_EQ(text(r["root"]["status"]), "200");
    EXPECT_EQ(text(r["root"]["type"]), "text/html");
    EXPECT_EQ(text(r["root"]["start"]), "<!doctype html>");
    // An unknown path must be answered exactly as the root is.
    EXPECT_EQ(text(r["missing"]), text(r["root"]));
    EXPECT_EQ(text(r["css"]["type"]), "text/css");
    // The policy header comes only with HTML, so the stylesheet response has none.
    EXPECT_EQ(text(r["css"]["policy"]), "null");
    EXPECT_EQ(text(r["js"]["type"]), "text/javascript");
    EXPECT_EQ(text(r["root"]["policy"]),
              "default-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; script-src 'self'");
}

TEST_F(ShellBridge, PolicyRefusesInlineScriptAndStyle) {
    auto r = report();
    EXPECT_EQ(text(r["inline_script_ran"]), "false");
    EXPECT_EQ(text(r["inline_style_applied"]), "false");
    EXPECT_EQ(text(r["sheet_applied"]), "rgb(1, 2, 3)");
}

}  // namespace
}  // namespace kiv::testing
