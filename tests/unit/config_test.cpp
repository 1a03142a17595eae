#include "config.h"

#include <gtest/gtest.h>

#include <cctype>

#include "constants.h"
#include "scoped_env.h"

using testing_support::ScopedEnv;

namespace {

const std::string domain(constants::domain);
const std::string site = "https://" + domain;
const std::string network_cdn = "https://cdn." + domain;

class ServiceAddresses : public ::testing::Test {
protected:
    ServiceAddresses() { env.unset("DUSKMERE_API").unset("DUSKMERE_CDN").unset("DUSKMERE_UPDATE_URL"); }
    ScopedEnv env;
};

}  // namespace

TEST(NormalizeBase, TrimsSlashesAndOneTrailingApi) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"https://x.test/api", "https://x.test"},
        {"https://x.test/api/", "https://x.test"},
        {"https://x.test/api/api", "https://x.test/api"},
        {"https://x.test/api//", "https://x.test"},
        {"https://x.test/API", "https://x.test/API"},
        {"https://x.test/v1/api", "https://x.test/v1"},
        {"https://x.test/apis", "https://x.test/apis"},
        {"  https://x.test///  ", "https://x.test"},
        {"\thttps://x.test/api/\u00a0", "https://x.test"},
        {"https://x.test/api/ /", "https://x.test/api/ "},  // only the ends are trimmed
        {"/api", ""},
        {"///", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(config::normalize_base(c.in), c.out) << c.in;
}

TEST_F(ServiceAddresses, DefaultApiBaseIsTheSiteUnlessTheVariableIsPresent) {
    EXPECT_EQ(config::api_base_default(), site);
    env.set("DUSKMERE_API", "  \t ");
    EXPECT_EQ(config::api_base_default(), site);
    env.set("DUSKMERE_API", "\xff");
    EXPECT_EQ(config::api_base_default(), site);
    env.set("DUSKMERE_API", " http://10.0.0.5:8080/api/ ");
    EXPECT_EQ(config::api_base_default(), "http://10.0.0.5:8080");
}

TEST_F(ServiceAddresses, NetworkHostsGetTheNetworkCdnOthersTheirOwnCdnPath) {
    std::string upper = domain;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string api, cdn;
    } cases[] = {
        {site, network_cdn},
        {"https://api." + domain + "/api/", network_cdn},
        {"https://a.b." + domain, network_cdn},
        {"https://" + upper, network_cdn},
        {"https://API." + upper + ":8443/x", network_cdn},
        {"http://" + domain + ":8080", network_cdn},
        {"https://" + domain + "/some/path", network_cdn},
        {"https://evil" + domain, "https://evil" + domain + "/cdn"},
        {"https://" + domain + ".evil.test", "https://" + domain + ".evil.test/cdn"},
        {"http://10.20.0.2:8080/api", "http://10.20.0.2:8080/cdn"},
        {" https://other.test/api/ ", "https://other.test/cdn"},
        {domain, domain + "/cdn"},  // without "://" there is no host
        {"", "/cdn"},
    };
    for (const auto& c : cases) EXPECT_EQ(config::cdn_base(c.api), c.cdn) << c.api;
}

TEST_F(ServiceAddresses, HostIsComparedAfterFullUnicodeLowerCasing) {
    // KELVIN SIGN lower-cases to an ASCII "k": only a Unicode-aware lower-casing sees the domain.
    std::string kelvin;
    for (char c : domain) kelvin += (c == 'k' || c == 'K') ? std::string("\u212A") : std::string(1, c);
    if (kelvin == domain) GTEST_SKIP() << "the domain has no k";
    EXPECT_EQ(config::cdn_base("https://" + kelvin), network_cdn);
}

TEST_F(ServiceAddresses, CdnVariableWinsTrimmedAndWithoutTrailingSlashes) {
    struct Case {
        std::string value, cdn;
    } cases[] = {
        {" https://files.example/cdn// \n", "https://files.example/cdn"},
        {"https://files.example", "https://files.example"},
        {"///", ""},
    };
    for (const auto& c : cases) {
        env.set("DUSKMERE_CDN", c.value);
        EXPECT_EQ(config::cdn_base(site), c.cdn) << c.value;
        EXPECT_EQ(config::cdn_base("https://other.test"), c.cdn) << c.value;
    }
    env.set("DUSKMERE_CDN", "   ");
    EXPECT_EQ(config::cdn_base(site), network_cdn);
}

TEST_F(ServiceAddresses, UpdateFeedIsFixedUnlessItsOwnVariableIsPresent) {
    const std::string feed = network_cdn + "/launcher/latest.json";
    EXPECT_EQ(config::update_feed_url(), feed);
    env.set("DUSKMERE_CDN", "https://files.example").set("DUSKMERE_API", "https://other.test");
    EXPECT_EQ(config::update_feed_url(), feed);
    env.set("DUSKMERE_UPDATE_URL", "   ");
    EXPECT_EQ(config::update_feed_url(), feed);
    env.set("DUSKMERE_UPDATE_URL", " https://u.example/latest.json \n");
    EXPECT_EQ(config::update_feed_url(), " https://u.example/latest.json \n");
}
