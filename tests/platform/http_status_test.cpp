/*
 * Checks that status_text gives the code, a space and its phrase, and that codes such as 299 and
 * 599 get the unknown marker in the phrase's place.
 */
#include <gtest/gtest.h>

#include "platform/net/http_status.h"

TEST(HttpStatusText, RegisteredCodesCarryTheirPhraseOthersTheUnknownMarker) {
    const std::pair<long, const char*> cases[] = {
        {200, "200 OK"},
        {206, "206 Partial Content"},
        {404, "404 Not Found"},
        {416, "416 Range Not Satisfiable"},
        {503, "503 Service Unavailable"},
        {599, "599 <unknown status code>"},
        {299, "299 <unknown status code>"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(platform::http::status_text(code), text) << code;
}
