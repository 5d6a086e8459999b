// The HTTPS client against a loopback server with its own test CA: what
// arrives, and every way a hostile or broken server is refused.
#include "platform/HttpClient.h"

#include "support/LoopbackHttps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Runs HttpGet against one loopback server that the fixture's tests share, then compares error,
// status and body exactly. The server is created once before the first test and deleted after the
// last, while SetUp stores the manifest again before each test. Tests take their settings from
// Limits() and change only their own copy, so a shortened or lengthened timeout cannot leak into
// the next test. The address check at the end is a plain TEST and needs no server.
class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new LoopbackHttps(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // Must come before PutFile: a skip here returns from SetUp and keeps the test body from
        // running against a server that did not start.
        if (!server_->ok())
            GTEST_SKIP() << server_->why();
        server_->PutFile("manifest.json", "{\"schemaVersion\":1}");
    }
    HttpLimits Limits() const {
        HttpLimits limits;
        limits.caFile = server_->caFile();
        // Both limits are short because the silent server case has to run into one of them before
        // it can pass.
        limits.connectTimeoutMs = 3000;
        limits.totalTimeoutMs = 3000;
        return limits;
    }
    static LoopbackHttps* server_;
};

LoopbackHttps* HttpClientTest::server_ = nullptr;

TEST_F(HttpClientTest, ValidAnswerAndErrorStatusArriveWithTheirBodies) {
    const HttpResult ok = HttpGet(server_->Url("/files/manifest.json"), Limits());
    EXPECT_EQ(ok.error, "");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "{\"schemaVersion\":1}");

    const HttpResult missing = HttpGet(server_->Url("/files/nothing.json"), Limits());
    EXPECT_EQ(missing.error, "");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "not found");

    // The status is that of the redirect's target, so 200 here means the client followed it.
    const HttpResult redirected = HttpGet(server_->Url("/redirect-https"), Limits());
    EXPECT_EQ(redirected.error, "");
    EXPECT_EQ(redirected.status, 200);
}

// Each refusal ends with status 0, no body and a text saying why.
TEST_F(HttpClientTest, HostileOrBrokenServersAreRefused) {
    const std::string closed = "https://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/";
    // The name localhost replaces the host in the address while the CA stays accepted, so only the
    // host name check can produce the expected certificate error.
    const std::string wrongHost = "https://localhost:" + std::to_string(server_->port()) + "/files/manifest.json";
    struct Case {
        const char* what;
        std::string url;
        const char* error;
    };
    const Case cases[] = {
        {"plain http", "http://127.0.0.1:" + std::to_string(server_->port()) + "/files/manifest.json", "Bad URL"},
        {"file address", "file:///etc/passwd", "Bad URL"},
        {"no scheme", "127.0.0.1/files/manifest.json", "Bad URL"},
        {"redirect to http", server_->Url("/redirect-http"), "Address is not https"},
        {"certificate for another host", wrongHost, "Certificate not trusted"},
        {"closed port", closed, "Connection failed"},
        {"body over the cap", server_->Url("/huge"), "Response too large"},
        {"body cut short", server_->Url("/short"), "Incomplete response"},
        {"silent server", server_->Url("/silent"), "Request timed out"},
    };
    for (const Case& c : cases) {
        const HttpResult r = HttpGet(c.url, Limits());
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_TRUE(r.body.empty()) << c.what;
    }
}

TEST_F(HttpClientTest, OnlyTheTestCaIsTrustedForTheLoopbackServer) {
    HttpLimits systemRoots = Limits();
    // The same address succeeds with caFile set, so this one field accounts for the refusal.
    systemRoots.caFile.clear();
    const HttpResult r = HttpGet(server_->Url("/files/manifest.json"), systemRoots);
    EXPECT_EQ(r.error, "Certificate not trusted");
    EXPECT_EQ(r.status, 0);
}

TEST_F(HttpClientTest, CancelEndsAHangingRequest) {
    std::atomic<bool> cancel{false};
    HttpLimits limits = Limits();
    // Ten minutes, so a timeout cannot end the request first and pass for a cancel.
    limits.totalTimeoutMs = 600000;
    limits.cancel = &cancel;
    HttpResult result;
    std::thread worker([&] { result = HttpGet(server_->Url("/silent"), limits); });
    // This may run before the worker has even started its request; a flag already set must end it
    // too. Reading result is sound only after the join.
    cancel = true;
    worker.join();
    EXPECT_EQ(result.error, "Cancelled");
}

TEST(HttpsAddress, OnlyWholeHttpsAddressesPass) {
    EXPECT_TRUE(IsHttpsAddress("https://example.org/x"));
    // Covers a scheme with no host, other schemes, a space or newline inside, and the empty
    // string; the capitals show that the scheme is matched by case.
    for (const char* bad : {"https://", "http://example.org", "javascript:alert(1)", "file:///tmp/x",
                            "https://a b", "https://a\nb", "HTTPS://example.org", ""})
        EXPECT_FALSE(IsHttpsAddress(bad)) << bad;
}

} // namespace
