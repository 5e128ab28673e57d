// Device-code sign-in, token refresh, expiry and the bearer-protected
// account and library routes.
#include "ServiceTestSupport.h"

#include <chrono>
#include <regex>
#include <set>
#include <thread>

namespace marlune::service::testing {
namespace {

class AccountTest : public ServiceTest {
protected:
    json startDevice() {
        auto res = postJson("/v1/auth/device/start", "{}");
        EXPECT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        return json::parse(res->body);
    }

    httplib::Result poll(const std::string& deviceCode) {
        return postJson("/v1/auth/device/poll", json{{"device_code", deviceCode}}.dump());
    }

    httplib::Result refresh(const std::string& refreshToken) {
        return postJson("/v1/auth/refresh", json{{"refresh_token", refreshToken}}.dump());
    }

    static TokenPair tokensOf(const httplib::Result& res) {
        const auto reply = json::parse(res->body);
        return {reply.value("access_token", ""), reply.value("refresh_token", "")};
    }
};

TEST_F(AccountTest, DeviceFlowAnswers202UntilApprovedThen200OnceWithUsableTokens) {
    startService();
    const json start = startDevice();
    const std::string code = start.value("device_code", "");
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(start.value("verify_url", ""), service->baseUrl() + "/verify?code=" + code);

    for (int i = 0; i < 2; ++i) {
        auto pending = poll(code);
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->status, 202);
    }
    ASSERT_TRUE(service->approve(code));

    auto granted = poll(code);
    ASSERT_TRUE(granted);
    ASSERT_EQ(granted->status, 200);
    const TokenPair tokens = tokensOf(granted);
    EXPECT_FALSE(tokens.accessToken.empty());
    EXPECT_FALSE(tokens.refreshToken.empty());
    EXPECT_EQ(getAuth("/v1/me", tokens.accessToken)->status, 200);

    auto again = poll(code);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 410) << "a consumed code must not hand out a second pair";
}

TEST_F(AccountTest, AutoApproveGrantsOnFirstPollAndCanBeSwitchedAtRunTime) {
    options.autoApprove = true;
    startService();
    EXPECT_EQ(poll(startDevice().value("device_code", ""))->status, 200);

    service->setAutoApprove(false);
    const std::string pendingCode = startDevice().value("device_code", "");
    EXPECT_EQ(poll(pendingCode)->status, 202);
    service->setAutoApprove(true);
    EXPECT_EQ(poll(pendingCode)->status, 200);
}

TEST_F(AccountTest, VerifyPageApproveButtonApprovesTheCode) {
    startService();
    const std::string code = startDevice().value("device_code", "");
    auto page = client().Get(("/verify?code=" + code).c_str());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Approve"), std::string::npos);
    EXPECT_NE(page->body.find("action=\"/verify/approve\""), std::string::npos);

    auto approved = client().Post("/verify/approve", "code=" + code, "application/x-www-form-urlencoded");
    ASSERT_TRUE(approved);
    EXPECT_EQ(approved->status, 200);
    EXPECT_EQ(poll(code)->status, 200);

    EXPECT_EQ(client().Get("/verify?code=nope")->status, 404);
    EXPECT_FALSE(service->approve("nope"));
}

TEST_F(AccountTest, PollAndRefreshRejectBadBodiesWithJsonErrors) {
    startService();
    struct Case {
        const char* path;
        std::string body;
        int status;
    };
    const std::vector<Case> cases{
        {"/v1/auth/device/poll", "{not json", 400},
        {"/v1/auth/device/poll", "[]", 400},
        {"/v1/auth/device/poll", R"({"device_code": 42})", 400},
        {"/v1/auth/device/poll", R"({"device_code": "unknown"})", 400},
        {"/v1/auth/refresh", "{not json", 400},
        {"/v1/auth/refresh", R"({})", 400},
        {"/v1/auth/refresh", R"({"refresh_token": "unknown"})", 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        auto res = postJson(c.path, c.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        const auto reply = nlohmann::json::parse(res->body, nullptr, false);
        ASSERT_TRUE(reply.is_object());
        EXPECT_TRUE(reply.contains("error"));
    }
}

TEST_F(AccountTest, RefreshRotatesThePairAndRetiresTheOldRefreshToken) {
    startService();
    const TokenPair first = service->issueTokens();
    auto rotated = refresh(first.refreshToken);
    ASSERT_TRUE(rotated);
    ASSERT_EQ(rotated->status, 200);
    const TokenPair second = tokensOf(rotated);
    EXPECT_NE(second.accessToken, first.accessToken);
    EXPECT_NE(second.refreshToken, first.refreshToken);
    EXPECT_EQ(getAuth("/v1/me", second.accessToken)->status, 200);

    EXPECT_EQ(refresh(first.refreshToken)->status, 401);
    EXPECT_EQ(refresh(second.refreshToken)->status, 200);
}

TEST_F(AccountTest, ExpiredAccessTokensAnswer401AndRefreshRecovers) {
    startService();
    const TokenPair tokens = service->issueTokens();
    ASSERT_EQ(getAuth("/v1/pmis", tokens.accessToken)->status, 200);
    service->expireAllAccessTokens();
    EXPECT_EQ(getAuth("/v1/pmis", tokens.accessToken)->status, 401);
    EXPECT_EQ(postJson("/v1/renders", singleNoteBody().dump(), tokens.accessToken)->status, 401);

    auto renewed = refresh(tokens.refreshToken);
    ASSERT_EQ(renewed->status, 200);
    EXPECT_EQ(getAuth("/v1/pmis", tokensOf(renewed).accessToken)->status, 200);
}

TEST_F(AccountTest, AccessTokensLapseAfterTheirLifetime) {
    // Long enough that signing in and one request fit inside it on a loaded
    // machine under ThreadSanitizer (0.2 s did not); the wait after the
    // first answer then passes the lifetime whenever the token was issued.
    constexpr double lifetimeSeconds = 1.5;
    options.accessTokenLifetimeSeconds = lifetimeSeconds;
    startService();
    const std::string token = signedInToken();
    EXPECT_EQ(getAuth("/v1/me", token)->status, 200);
    std::this_thread::sleep_for(std::chrono::duration<double>(lifetimeSeconds + 0.1));
    EXPECT_EQ(getAuth("/v1/me", token)->status, 401);
}

TEST_F(AccountTest, ProtectedRoutesRefuseMissingOrWrongCredentials) {
    startService();
    const std::string valid = signedInToken();
    struct Credential {
        const char* label;
        httplib::Headers headers;
    };
    const std::vector<Credential> credentials{
        {"none", {}},
        {"empty bearer", {{"Authorization", "Bearer "}}},
        {"unknown token", {{"Authorization", "Bearer 0123456789abcdef0123456789abcdef"}}},
        {"wrong scheme", {{"Authorization", "Basic " + valid}}},
        {"token without scheme", {{"Authorization", valid}}},
    };
    struct RouteCase {
        const char* method;
        const char* path;
    };
    const std::vector<RouteCase> routes{
        {"GET", "/v1/me"},           {"GET", "/v1/pmis"},          {"POST", "/v1/renders/warmup"},
        {"GET", "/v1/renders/warmup-status"}, {"POST", "/v1/renders"},
    };
    for (const RouteCase& route : routes) {
        for (const Credential& credential : credentials) {
            SCOPED_TRACE(std::string(route.method) + " " + route.path + " with " + credential.label);
            auto c = client();
            auto res = std::string(route.method) == "GET"
                           ? c.Get(route.path, credential.headers)
                           : c.Post(route.path, credential.headers, singleNoteBody().dump(), "application/json");
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 401);
        }
    }
}

TEST_F(AccountTest, MeAndPmisDescribeTheAccountAndItsInstruments) {
    options.email = "ada@example.org";
    startService();
    const std::string token = signedInToken();
    EXPECT_EQ(json::parse(getAuth("/v1/me", token)->body).value("email", ""), "ada@example.org");

    const auto reply = json::parse(getAuth("/v1/pmis", token)->body);
    ASSERT_TRUE(reply["pmis"].is_array());
    std::set<std::string> slugs;
    for (const auto& pmi : reply["pmis"]) {
        for (const char* key : {"slug", "name", "description"}) {
            ASSERT_TRUE(pmi.contains(key) && pmi[key].is_string()) << key;
            EXPECT_FALSE(pmi[key].get<std::string>().empty()) << key;
        }
        slugs.insert(pmi["slug"].get<std::string>());
    }
    EXPECT_EQ(slugs, (std::set<std::string>{"nylon-guitar", "felt-piano", "cello-ensemble"}));
}

TEST_F(AccountTest, CodesAndTokensAreLongRandomHexAndNeverRepeat) {
    options.autoApprove = true;
    startService();
    const std::regex longHex("[0-9a-f]{32,}");
    std::set<std::string> seen;
    for (int i = 0; i < 5; ++i) {
        const std::string code = startDevice().value("device_code", "");
        const TokenPair tokens = tokensOf(poll(code));
        for (const std::string& value : {code, tokens.accessToken, tokens.refreshToken}) {
            EXPECT_TRUE(std::regex_match(value, longHex)) << value;
            EXPECT_TRUE(seen.insert(value).second) << "repeated " << value;
        }
    }
}

}  // namespace
}  // namespace marlune::service::testing
