#include "util/hosts.h"

#include <gtest/gtest.h>

#include "util/http.h"

namespace {

const std::string base = "https://duskmere.net";

TEST(Hosts, HostClassesIgnoreAsciiCaseAndNeedTheDot) {
    struct Case {
        std::string host;
        bool ours, vendor, forbidden;
    } cases[] = {
        {"duskmere.net", true, false, false},
        {"DUSKMERE.NET", true, false, false},
        {"cdn.Duskmere.net", true, false, false},
        {"evilduskmere.net", false, false, false},
        {"duskmere.net.evil.test", false, false, false},
        {"piston-data.mojang.com", false, true, false},
        {"Libraries.Minecraft.NET", false, true, false},
        {"mojang.com", false, false, false},
        {"", false, false, false},
        {"cdn.modrinth.com", false, false, true},
        {"curseforge.duskmere.net", true, false, true},
        {"media.FORGECDN.net", false, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::is_our_host(c.host, base), c.ours) << c.host;
        EXPECT_EQ(util::is_mojang_host(c.host), c.vendor) << c.host;
        EXPECT_EQ(util::is_forbidden_host(c.host), c.forbidden) << c.host;
    }
}

TEST(Hosts, TheApiBaseHostIsOneOfOurs) {
    EXPECT_TRUE(util::is_our_host("10.20.0.2", "http://10.20.0.2:8080"));
    EXPECT_TRUE(util::is_our_host("Staging.Example", "https://staging.example/"));
    EXPECT_FALSE(util::is_our_host("other.example", "https://staging.example"));
    EXPECT_FALSE(util::is_our_host("x", "not a url"));
}

TEST(Hosts, ResolveUrlJoinsPathsAndAppliesThePolicy) {
    struct Case {
        std::string address, base;
        std::string url;  // empty: refused with `error`
        bool vendor;
        std::string error;
    } cases[] = {
        {"/api/files/a.jar", base, "https://duskmere.net/api/files/a.jar", false, ""},
        {"api/files/a.jar", base, "https://duskmere.net/api/files/a.jar", false, ""},
        {"///api/files/a.jar", base + "//", "https://duskmere.net/api/files/a.jar", false, ""},
        {"files/a.jar", base, "https://duskmere.net/api/files/a.jar", false, ""},
        {"  /files/a.jar\t", base + "/", "https://duskmere.net/api/files/a.jar", false, ""},
        {"HTTPS://x.example/a", base, "https://duskmere.net/api/HTTPS://x.example/a", false, ""},
        {"https://cdn.duskmere.net/j/a.zip", base, "https://cdn.duskmere.net/j/a.zip", false, ""},
        {"http://cdn.duskmere.net/j/a.zip", base, "http://cdn.duskmere.net/j/a.zip", false, ""},
        {"https://piston-data.mojang.com/v1/c.jar", base, "https://piston-data.mojang.com/v1/c.jar", true, ""},
        {"http://piston-data.mojang.com/v1/c.jar", base, "", false,
         "Відхилено адресу з невідомого джерела: piston-data.mojang.com"},
        {"https://cdn.modrinth.com/x.jar", base, "", false,
         "Відхилено сторонню адресу (cdn.modrinth.com): файли беруться лише з Duskmere"},
        {"https://curseforge.duskmere.net/x.jar", base, "", false,
         "Відхилено сторонню адресу (curseforge.duskmere.net): файли беруться лише з Duskmere"},
        {"https://foreign.example/x.jar", base, "", false, "Відхилено адресу з невідомого джерела: foreign.example"},
        {"http://10.20.0.2:8080/x.jar", "http://10.20.0.2:8080", "http://10.20.0.2:8080/x.jar", false, ""},
        {"   ", base, "", false, "Порожня адреса файлу в маніфесті"},
        {" https://exa mple.com/x ", base, "", false, "Некоректна адреса: https://exa mple.com/x"},
        {"files/a.jar", "", "", false, "Некоректна адреса: files/a.jar"},
    };
    for (const auto& c : cases) {
        auto r = util::resolve_url(c.address, c.base);
        if (c.url.empty()) {
            ASSERT_FALSE(r) << c.address;
            EXPECT_EQ(r.error(), c.error) << c.address;
        } else {
            ASSERT_TRUE(r) << c.address << ": " << r.error();
            EXPECT_EQ(r->url, c.url);
            EXPECT_EQ(r->vendor, c.vendor) << c.address;
        }
    }
}

TEST(Http, NetErrorMessages) {
    using K = util::NetError::Kind;
    EXPECT_EQ(util::net_error({K::timeout, "x"}), "Сервер не відповідає (тайм-аут). Спробуйте пізніше.");
    EXPECT_EQ(util::net_error({K::connect, "x"}), "Немає з'єднання з сервером Duskmere. Перевірте інтернет.");
    EXPECT_EQ(util::net_error({K::other, "SSL read failed"}), "Помилка мережі: SSL read failed");
    EXPECT_EQ(util::net_error({K::redirect, "too many redirects"}),
              "Сервер переадресував на стороннє джерело — завантаження відхилено.");
}

}  // namespace
