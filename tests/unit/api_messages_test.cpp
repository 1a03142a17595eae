/*
 * Checks by table how api::http_error words a failed request and how api::data picks the payload
 * out of a reply. A row holds the arguments of one call and the result expected from it. The rows
 * share no state, and EXPECT_EQ lets the loop go on after a mismatch, so one run shows the other
 * failing rows too.
 */
#include "api.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// With 400 the word "password", in whatever case, decides first, even as the first item of a list;
// other text is quoted untrimmed, and a value that is neither a string nor a list led by a string
// counts as no text. 500 and 503 ignore the body. The context is compared with case: 401 with
// "login" blames the credentials, with "Login" the session.
TEST(ApiHttpError, MessageByStatusBodyAndContext) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string context;
        std::string message;
    } cases[] = {
        {400, R"({"message":"Bad PASSWORD length"})", "login", "Пароль має містити щонайменше 8 символів."},
        {400, R"({"message":"Поле PassWord закоротке"})", "news", "Пароль має містити щонайменше 8 символів."},
        {400, R"({"message":["first problem","second"]})", "login", "Некоректний запит: first problem."},
        {400, R"({"message":["password","x"]})", "login", "Пароль має містити щонайменше 8 символів."},
        {400, R"({"message":"  spaced  "})", "me", "Некоректний запит:   spaced  ."},
        {400, R"({"message":""})", "me", "Некоректний запит."},
        {400, R"({"message":[]})", "me", "Некоректний запит."},
        {400, R"({"message":[7,"later"]})", "me", "Некоректний запит."},
        {400, R"({"message":{"text":"password"}})", "me", "Некоректний запит."},
        {400, "password is wrong", "me", "Некоректний запит."},
        {400, "", "me", "Некоректний запит."},
        {401, "", "login", "Невірний логін або пароль."},
        {401, "", "ticket", "Сесія завершилась. Увійдіть знову."},
        {401, "", "Login", "Сесія завершилась. Увійдіть знову."},
        {403, R"({"message":"banned"})", "ticket", "Доступ заборонено для цього акаунта."},
        {404, "", "manifest", "Збірку цього сервера ще не опубліковано."},
        {404, "", "news", "Не знайдено на сервері (404)."},
        {404, "", "Manifest", "Не знайдено на сервері (404)."},
        {429, R"({"message":"slow down"})", "login", "Забагато спроб. Зачекайте хвилину."},
        {418, "", "me", "Помилка сервера (HTTP 418)"},
        {418, R"({"message":"teapot"})", "me", "Помилка сервера (HTTP 418): teapot"},
        {304, "", "servers", "Помилка сервера (HTTP 304)"},
        {102, "", "servers", "Помилка сервера (HTTP 102)"},
        {499, R"({"message":["closed"]})", "servers", "Помилка сервера (HTTP 499): closed"},
        {500, "", "refresh", "Сервер Duskmere тимчасово недоступний (HTTP 500)."},
        {503, R"({"message":"password"})", "login", "Сервер Duskmere тимчасово недоступний (HTTP 503)."},
    };
    // The context is not printed, so the three 401 rows are told apart by their expected text.
    for (const auto& c : cases)
        EXPECT_EQ(api::http_error(c.status, c.body, c.context), c.message) << c.status << " " << c.body;
}

// The key alone decides: a null under "data" is still unwrapped to null, while an array whose
// first item has "data" comes back whole.
TEST(ApiData, UnwrapsTheEnvelopeOnlyWhenAnObjectHasData) {
    struct Case {
        json reply;
        json payload;
    } cases[] = {
        {{{"data", {{"a", 1}}}, {"meta", 2}}, {{"a", 1}}},
        {{{"data", nullptr}}, nullptr},
        {{{"data", json::array({1, 2})}}, json::array({1, 2})},
        {{{"items", 1}}, {{"items", 1}}},
        {json::array({{{"data", 1}}}), json::array({{{"data", 1}}})},
        {"text", "text"},
        {5, 5},
        {nullptr, nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(api::data(c.reply), c.payload) << c.reply.dump();
}

}  // namespace
