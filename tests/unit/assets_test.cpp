/*
 * Checks the table of page assets against the bytes it hands out: sizes, content types and the
 * script digests stored for the page. The first test recomputes those digests from the bytes
 * through sha256_source, while the last one feeds made-up digests to the policy builder and so
 * needs no page in the build.
 */
#include "app/assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>


#include "app/shell.h"

namespace {

// A SHA-256 digest has 32 bytes, so base64 takes 4 * ((32 + 2) / 3) = 44 characters. The extra
// byte holds the NUL that EVP_EncodeBlock writes, and the resize to its return value cuts it off.
std::string sha256_source(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    std::string b64(4 * ((size + 2) / 3) + 1, '\0');
    b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(size))));
    return "'sha256-" + b64 + "'";
}

}  // namespace

TEST(PageAssets, ThePageListsTheDigestsOfItsScriptFileAndInlineScript) {
    const app::Asset* index = app::find_asset(app::page_assets(), "/index.html");
    const app::Asset* brand = app::find_asset(app::page_assets(), "/brand.js");
    if (!index || !brand) GTEST_SKIP() << "this build carries no page";
    const std::string html = *app::asset_bytes(*index);
    std::string expected = sha256_source(*app::asset_bytes(*brand));
    // A plain search: std::regex recurses once per character and overflows on a page-sized script.
    for (size_t at = html.find("<script>"); at != std::string::npos; at = html.find("<script>", at)) {
        // Steps past the opening tag, since the digest covers just the text between the tags,
        // whitespace included.
        at += std::string_view("<script>").size();
        const size_t end = html.find("</script>", at);
        ASSERT_NE(end, std::string::npos);
        expected += " " + sha256_source(html.substr(at, end - at));
        at = end;
    }
    // Order counts: brand.js first, then the inline scripts as they stand in the page, one space
    // between.
    EXPECT_EQ(index->script_sources, expected);
    EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
    EXPECT_EQ(brand->content_type, "text/javascript; charset=utf-8");
    EXPECT_TRUE(brand->script_sources.empty());
}

TEST(PageAssets, EveryFileComesBackAsItWasAndIsServedWithTheTypeOfItsExtension) {
    const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"}, {".jpg", "image/jpeg"}, {".webp", "image/webp"}};
    for (const app::Asset& asset : app::page_assets()) {
        auto bytes = app::asset_bytes(asset);
        ASSERT_TRUE(bytes) << asset.key;
        EXPECT_EQ(bytes->size(), asset.size_bytes);
        const std::string key(asset.key);
        // An extension outside the table makes at() throw, so a new file type needs a row above.
        EXPECT_EQ(types.at(key.substr(key.rfind('.'))), asset.content_type) << key;
    }
}

TEST(PagePolicy, AddsTheDigestsAndTheStyleNonceToTheFixedDirectives) {
    app::Asset html{"/index.html", "text/html; charset=utf-8", {}, 0, "'sha256-AAA=' 'sha256-BBB='"};
    EXPECT_EQ(app::content_security_policy(html, "N0nce=="),
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline' 'nonce-N0nce=='; "
              "script-src 'self' 'unsafe-inline' 'sha256-AAA=' 'sha256-BBB='; connect-src ipc: http://ipc.localhost");
}
