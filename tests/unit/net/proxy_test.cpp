// Proxy settings: the environment as the user's settings, proxy and bypass
// lists, the machine's addresses as the PAC helpers see them, PAC scripts
// (helpers, limits, fetching) and requests through a real tinyproxy chosen
// explicitly, by PAC, or by the environment.

#include "NetTestSupport.h"

#include "net/HostAddresses.h"
#include "net/linux/CurlHttpRequest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <map>
#include <set>

namespace ndpx::net {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::pki;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;

ProxyConfig::EnvReader envOf(std::shared_ptr<Env> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
        const auto it = vars->find(name);
        return it == vars->end() ? std::nullopt : std::optional<std::string>(it->second);
    };
}

std::string runHelpers(const std::string& expressions) {
    const std::string script =
        "function FindProxyForURL(url, host) { return [" + expressions + "].join('|'); }";
    std::string result;
    EXPECT_EQ(runPacScript(script, "https://www.example.com:8443/path?otp=1", PacLimits{}, nullptr,
                           result),
              PacStatus::Ok);
    return result;
}

TEST(ProxyConfigTest, EnvironmentIsTheUsersSetting) {
    LogCapture log;
    auto vars = std::make_shared<Env>(Env{{"HTTPS_PROXY", "upper:1"},
                                          {"https_proxy", "http://u:s3cret@lower:3128"},
                                          {"http_proxy", "plain:80"},
                                          {"NO_PROXY", ".corp,10.0.0.0/8"}});
    ProxyConfig config(envOf(vars));
    config.init();
    EXPECT_EQ(config.settings().proxy, "http://u:s3cret@lower:3128");
    EXPECT_TRUE(
        log.contains("ProxyConfig::init(): Found IE proxy settings. auto-detect=0,"
                     "auto-config-url=,proxy=http://*****@lower:3128,"
                     "proxyBypass=.corp,10.0.0.0/8"));
    EXPECT_FALSE(log.contains("s3cret"));

    vars->erase("https_proxy");
    config.init();  // read once unless forced
    EXPECT_EQ(config.reads(), 1u);
    config.init(true);
    EXPECT_EQ(config.settings().proxy, "upper:1");

    (*vars)["HTTPS_PROXY"] = "https://tls-proxy:443";  // not a proxy the client speaks
    config.init(true);
    EXPECT_TRUE(log.contains("ProxyConfig::init(): Unable to find IE Proxy Config:"));
    EXPECT_EQ(config.settings().proxy, "upper:1");

    ProxyConfig none(envOf(std::make_shared<Env>()));
    none.init();
    EXPECT_EQ(none.settings().proxy, "");
    EXPECT_EQ(detectAutoProxyConfigUrl(), "");
}

TEST(ProxyLists, ProxyListsAndBypassLists) {
    const std::map<std::string, std::optional<std::string>> lists = {
        {"proxy:8080", "http://proxy:8080"},
        {"proxy", "http://proxy:80"},
        {"http=a:1;https=b:2", "http://b:2"},
        {"http=a:1 socks=s:9", "http://a:1"},
        {"socks=s:1080", "socks4a://s:1080"},
        {"socks5://s:9", "socks5://s:9"},
        {"http://user:pw@p:3128/", "http://user:pw@p:3128"},
        {"https://p:1", std::nullopt},
        {"ftp=a:1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [list, expected] : lists) {
        EXPECT_EQ(proxyUrlFromList(list), expected) << list;
    }

    const std::string bypass =
        "*.corp.example; 10.*;<local>, .internal example.org;192.168.0.0/16;fd00::/8;Host:8080";
    for (const char* host :
         {"a.corp.example", "10.1.2.3", "intranet", "x.internal", "internal", "example.org",
          "www.EXAMPLE.org", "192.168.4.5", "fd00::1", "[fd00::1]", "host"}) {
        EXPECT_TRUE(bypassMatches(bypass, host)) << host;
    }
    for (const char* host : {"corp.example", "11.0.0.1", "notexample.org", "www.example.com",
                             "192.169.0.1", "fe80::1"}) {
        EXPECT_FALSE(bypassMatches(bypass, host)) << host;
    }
    EXPECT_TRUE(bypassMatches("*", "anything.at.all"));
    EXPECT_FALSE(bypassMatches("", "host"));

    const auto entries = parsePacResult("PROXY a:1; SOCKS5 b:2 ;DIRECT; BOGUS x; HTTPS c:3");
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(proxyUrlOf(entries[0]), "http://a:1");
    EXPECT_EQ(proxyUrlOf(entries[1]), "socks5h://b:2");
    EXPECT_EQ(entries[2].kind, PacDirective::Kind::Direct);
    EXPECT_EQ(proxyUrlOf(entries[3]), std::nullopt);
}

TEST(HostAddresses, LiteralsTheResolverAndThisMachinesOwn) {
    using Bytes = std::array<unsigned char, 16>;
    Bytes bytes{};
    bool v4 = false;
    ASSERT_TRUE(parseAddress("10.1.2.3", bytes, v4));
    EXPECT_TRUE(v4);
    EXPECT_EQ(bytes, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}));
    ASSERT_TRUE(parseAddress("fd00::5", bytes, v4));
    EXPECT_FALSE(v4);
    EXPECT_EQ(bytes, (Bytes{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}));
    for (const char* text : {"10.1.2", "localhost", "", "fd00::5::1"}) {
        EXPECT_FALSE(parseAddress(text, bytes, v4)) << text;
    }

    const auto local = resolveHostAddresses("localhost", true);
    ASSERT_FALSE(local.empty());
    EXPECT_EQ(local.front(), "127.0.0.1");
    EXPECT_EQ(std::set<std::string>(local.begin(), local.end()).size(), local.size());
    EXPECT_TRUE(resolveHostAddresses("", false).empty());

    const auto own = interfaceAddresses();
    EXPECT_NE(std::find(own.begin(), own.end(), "127.0.0.1"), own.end());
    // No route out is possible in a sandbox; a route gives an IPv4 address.
    if (const std::string outbound = outboundIpv4Address(); !outbound.empty()) {
        EXPECT_TRUE(parseAddress(outbound, bytes, v4) && v4) << outbound;
    }
}

TEST(PacScriptTest, HelperFunctionsGiveKnownAnswers) {
    EXPECT_EQ(runHelpers("url, host, isPlainHostName('www'), isPlainHostName('www.example.com')"),
              "https://www.example.com:8443/|www.example.com|true|false");
    EXPECT_EQ(runHelpers("dnsDomainIs('www.example.com', '.example.com'),"
                         "dnsDomainIs('www', '.example.com'),"
                         "localHostOrDomainIs('www.example.com', 'www.example.com'),"
                         "localHostOrDomainIs('www', 'www.example.com'),"
                         "localHostOrDomainIs('www.other.com', 'www.example.com'),"
                         "localHostOrDomainIs('home.example.com', 'www.example.com')"),
              "true|false|true|true|false|false");
    EXPECT_EQ(runHelpers("isResolvable('localhost'), dnsResolve('localhost'),"
                         "isResolvable('127.0.0.1'), isResolvableEx('localhost'),"
                         "/^\\d+\\.\\d+\\.\\d+\\.\\d+$/.test(myIpAddress())"),
              "true|127.0.0.1|true|true|true");
    EXPECT_EQ(runHelpers("isInNet('127.0.0.1', '127.0.0.0', '255.0.0.0'),"
                         "isInNet('10.1.2.3', '10.1.0.0', '255.255.0.0'),"
                         "isInNet('10.2.2.3', '10.1.0.0', '255.255.0.0'),"
                         "isInNet('localhost', '127.0.0.0', '255.0.0.0'),"
                         "isInNetEx('fd00::5', 'fd00::/8'), isInNetEx('11.0.0.1', '10.0.0.0/8')"),
              "true|true|false|true|true|false");
    EXPECT_EQ(runHelpers("dnsDomainLevels('www'), dnsDomainLevels('www.example.com'),"
                         "shExpMatch('http://a.example.com/x', '*.example.com/*'),"
                         "shExpMatch('a.b', 'a?b'), shExpMatch('a.b', 'a*c'),"
                         "shExpMatch('a+b(1)', 'a+b(?)'),"
                         "sortIpAddressList('10.2.0.1;fe80::1;10.1.0.1')"),
              "0|2|true|true|false|true|fe80::1;10.1.0.1;10.2.0.1");
}

TEST(PacScriptTest, TimeHelpersFollowTheClock) {
    static const char* days[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    static const char* months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                   "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    std::tm utc{};
    ::localtime_r(&now, &local);
    ::gmtime_r(&now, &utc);
    const auto q = [](const std::string& s) { return "'" + s + "'"; };
    const std::string today = q(days[local.tm_wday]);
    const std::string tomorrow = q(days[(local.tm_wday + 1) % 7]);
    const std::string year = std::to_string(local.tm_year + 1900);
    const std::string nextYear = std::to_string(local.tm_year + 1901);
    const std::string day = std::to_string(local.tm_mday);
    const std::string month = q(months[local.tm_mon]);
    EXPECT_EQ(runHelpers("weekdayRange('SUN', 'SAT'), weekdayRange(" + today + "), weekdayRange(" +
                         tomorrow + "), weekdayRange(" + q(days[utc.tm_wday]) + ", 'GMT')," +
                         "weekdayRange(" + tomorrow + ", " + today + ")"),
              "true|true|false|true|true");
    EXPECT_EQ(runHelpers("dateRange(1, 31), dateRange(" + year + "), dateRange(" + nextYear +
                         "), dateRange(" + month + "), dateRange('JAN', 'DEC'), dateRange(" + day +
                         ", " + month + ", " + year + ", " + day + ", " + month + ", " + year +
                         "), dateRange(" + nextYear + ", " + nextYear + ")"),
              "true|true|false|true|true|true|false");
    EXPECT_EQ(runHelpers("timeRange(" + std::to_string(local.tm_hour) + "), timeRange(" +
                         std::to_string((local.tm_hour + 1) % 24) + "), timeRange(" +
                         std::to_string(utc.tm_hour) + ", 'GMT'), timeRange(0, 0, 0, 0, 0, 0)"),
              "true|false|true|false");
}

TEST(PacScriptTest, FaultyScriptsGiveNoAnswerAndNeverHurtTheCaller) {
    LogCapture log;
    PacLimits limits;
    limits.runTimeout = 300ms;
    limits.maxMemoryBytes = 16u << 20;
    const std::string url = "https://hub.example/";
    std::string result;
    for (const char* looping :
         {"function FindProxyForURL(u, h) { for (;;) {} }",
          "for (;;) {} function FindProxyForURL(u, h) { return 'DIRECT'; }"}) {
        const auto start = Clock::now();
        EXPECT_EQ(runPacScript(looping, url, limits, nullptr, result), PacStatus::TimedOut);
        EXPECT_LT(Clock::now() - start, 2s);
    }
    EXPECT_TRUE(log.contains("PacScript::run(): The script did not finish within 300 ms"));

    const auto bomb =
        runPacScript("function FindProxyForURL(u, h) { var s = 'x'; for (;;) { s = s + s; } }", url,
                     limits, nullptr, result);
    EXPECT_TRUE(bomb == PacStatus::ScriptFailed || bomb == PacStatus::SandboxFailed);

    const std::map<std::string, PacStatus> scripts = {
        {"function FindProxyForURL(u, h) { return 'DIRECT' ", PacStatus::ScriptFailed},
        {"function FindProxyForURL(u, h) { throw new Error('no'); }", PacStatus::ScriptFailed},
        {"var nothing = 1;", PacStatus::ScriptFailed},
        {"function FindProxyForURL(u, h) { return 42; }", PacStatus::BadResult},
        {"function FindProxyForURL(u, h) { alert('checking ' + h); return 'PROXY p:1'; }",
         PacStatus::Ok},
    };
    for (const auto& [script, status] : scripts) {
        EXPECT_EQ(runPacScript(script, url, limits, nullptr, result), status) << script;
    }
    EXPECT_TRUE(log.contains("PacScript::run(): alert: checking hub.example"));
    EXPECT_EQ(runPacScript("function FindProxyForURL(u, h) { return 'DIRECT'; }"
                           "function FindProxyForURLEx(u, h) { return 'PROXY ex:1'; }",
                           url, limits, nullptr, result),
              PacStatus::Ok);
    EXPECT_EQ(result, "PROXY ex:1");

    // Cancelling stops a looping script at once.
    limits.runTimeout = 20s;
    CancelToken token;
    PacStatus status = PacStatus::Ok;
    const auto start = Clock::now();
    std::thread runner([&] {
        status = runPacScript("function FindProxyForURL(u, h) { for (;;) {} }", url, limits, &token,
                              result);
    });
    token.cancel();
    runner.join();
    EXPECT_EQ(status, PacStatus::Cancelled);
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST(PacScriptTest, ScriptsAreFetchedWithinLimits) {
    LogCapture log;
    test::TempDir dir;
    const auto file = dir.path() / "proxy.pac";
    test::writeFile(file, "function FindProxyForURL(u, h) { return 'PROXY file:1'; }");
    test::TestServer web([](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/proxy.pac") {
            res.set_content("function FindProxyForURL(u, h) { return 'PROXY web:1'; }",
                            "application/x-ns-proxy-autoconfig");
        } else {
            res.status = 404;
        }
    });
    const std::string url = "https://hub.example/";
    std::string result;
    EXPECT_EQ(findProxyWithPac("file://" + file.string(), url, PacLimits{}, nullptr, result),
              PacStatus::Ok);
    EXPECT_EQ(result, "PROXY file:1");
    EXPECT_EQ(findProxyWithPac(web.url("/proxy.pac"), url, PacLimits{}, nullptr, result),
              PacStatus::Ok);
    EXPECT_EQ(result, "PROXY web:1");

    PacLimits tiny;
    tiny.maxScriptBytes = 10;
    for (const auto& [pacUrl, limits] :
         std::vector<std::pair<std::string, PacLimits>>{{web.url("/missing.pac"), PacLimits{}},
                                                        {"file:///no/such/file.pac", PacLimits{}},
                                                        {web.url("/proxy.pac"), tiny}}) {
        EXPECT_EQ(findProxyWithPac(pacUrl, url, limits, nullptr, result), PacStatus::FetchFailed)
            << pacUrl;
    }
    EXPECT_TRUE(log.contains("Unable to fetch the PAC script"));
}

// --- Requests through tinyproxy ---

class ViaProxy : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::Tinyproxy::binary()) {
            GTEST_SKIP() << "tinyproxy is not installed";
        }
    }
    std::shared_ptr<CurlHttpRequest> request(Env env = {}) const {
        auto r = std::make_shared<CurlHttpRequest>(pki().trusted);
        r->setUserProxyConfig(
            std::make_shared<ProxyConfig>(envOf(std::make_shared<Env>(std::move(env)))));
        return r;
    }
    std::string pacFile(const std::string& answer) {
        const auto path = dir_.path() / ("p" + std::to_string(++pacs_) + ".pac");
        test::writeFile(path, "function FindProxyForURL(url, host) { " + answer + " }");
        return "file://" + path.string();
    }

    test::TestServer server_{pki().chainOf(pki().leaf), pki().leaf.keyPem,
                             test::answer(200, "through")};
    test::TempDir dir_;
    int pacs_ = 0;
};

// Proxies named by a PAC script or set explicitly are also covered end to end
// by the pairing test; here: credentials, fall-back, bypass and dead proxies.
TEST_F(ViaProxy, CredentialsFallbackBypassAndDeadProxies) {
    LogCapture log;
    test::Tinyproxy proxy("BasicAuth agent pr0xy-pass\n");
    ASSERT_TRUE(proxy.running());
    const std::string viaProxy = "http://" + proxy.address();
    const std::string deadProxy = "127.0.0.1:" + std::to_string(test::freePort());
    std::string response;
    // Without credentials the proxy refuses and the server hears nothing.
    auto anonymous = request({{"https_proxy", viaProxy}});
    EXPECT_FALSE(anonymous->getSync(server_.url(), response));
    EXPECT_EQ(anonymous->getResponseCode(), 0u);
    EXPECT_EQ(server_.requests(), 0);

    auto fromEnv = request({{"https_proxy", viaProxy}});
    fromEnv->setProxyCredentials("agent", "pr0xy-pass");
    EXPECT_TRUE(fromEnv->getSync(server_.url(), response));
    EXPECT_EQ(response, "through");
    EXPECT_EQ(fromEnv->lastProxy(), viaProxy);
    EXPECT_TRUE(proxy.tunnelledTo(server_.port())) << proxy.output();

    // DIRECT from the script leaves the explicit proxy in charge.
    auto fallback = request();
    fallback->setPacUrl(pacFile("return 'DIRECT';"));
    fallback->setProxyServer(proxy.address());
    fallback->setProxyCredentials("agent", "pr0xy-pass");
    EXPECT_TRUE(fallback->getSync(server_.url(), response));
    EXPECT_TRUE(log.contains("getProxyURL(): Ran PAC file. Proxy access type: 1"));
    EXPECT_TRUE(log.contains("getProxyURL(): Falling back to provided proxy server"));
    EXPECT_EQ(fallback->lastProxy(), viaProxy);

    // A broken script names no proxy, and a bypassed host skips even a dead
    // proxy: both go direct.
    auto broken = request();
    PacLimits limits;
    limits.runTimeout = 200ms;
    broken->setPacLimits(limits);
    broken->setPacUrl(pacFile("for (;;) {}"));
    auto bypassed = request();
    bypassed->setProxyServer(deadProxy);
    bypassed->setProxyBypass("localhost;127.0.0.*");
    for (const auto& r : {broken, bypassed}) {
        EXPECT_TRUE(r->getSync(server_.url(), response));
        EXPECT_EQ(r->lastProxy(), "");
    }
    EXPECT_TRUE(log.contains("getProxyURL(): Unable to find proxy with given pac file: 0x3"));

    auto dead = request();
    dead->setProxyServer(deadProxy);
    EXPECT_FALSE(dead->getSync(server_.url(), response));
    EXPECT_EQ(dead->getResponseCode(), 0u);
    EXPECT_EQ(server_.requests(), 4);
    EXPECT_FALSE(log.contains("pr0xy-pass"));
}

}  // namespace
}  // namespace ndpx::net
