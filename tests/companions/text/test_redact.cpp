// The redactor: every secret kind masked, ordinary text untouched, odd input survived.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "companions/text/redact.hpp"

namespace vellumir {
namespace {

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(Redact, MasksEverySecretKind) {
    const Case cases[] = {
        {"url token", "https://org.maps.arcgis.com/sharing/rest/content?f=json&token=abc.DEF-12_x&num=1",
         "https://org.maps.arcgis.com/sharing/rest/content?f=json&token=<redacted>&num=1"},
        {"key spelled in capitals", "GET /rest?TOKEN=abc123", "GET /rest?TOKEN=<redacted>"},
        {"form body", "username=bob&password=p%40ss&client_id=app", "username=bob&password=<redacted>&client_id=app"},
        {"json token", R"({"token": "abc", "expires": 1})", R"({"token": "<redacted>", "expires": 1})"},
        {"json oauth pair", R"({"access_token":"a1","refresh_token":"r2","ok":true})",
         R"({"access_token":"<redacted>","refresh_token":"<redacted>","ok":true})"},
        {"json client secret", R"({"client_id": "id", "client_secret": "cs"})",
         R"({"client_id": "id", "client_secret": "<redacted>"})"},
        {"json escaped in a string", R"({"body": "{\"token\": \"abc\"}"})", R"({"body": "{\"token\": \"<redacted>\"}"})"},
        {"dict rendered with single quotes", "{'password': 'hunter2', 'user': 'u'}",
         "{'password': '<redacted>', 'user': 'u'}"},
        {"quoted value holding an escaped quote", R"({"password": "a\"b", "n": 2})", R"({"password": "<redacted>", "n": 2})"},
        {"unterminated quoted value", R"(body {"token": "abcdef)", R"(body {"token": "<redacted>)"},
        {"authorization header", "Authorization: Bearer eyJhbGciOi.x.y\nAccept: */*",
         "Authorization: Bearer <redacted>\nAccept: */*"},
        {"bearer in prose", "sent Bearer abc123== to the server", "sent Bearer <redacted> to the server"},
        {"azure sas signature", "https://a.blob.core.windows.net/c/b.zip?sv=2021-08-06&sr=b&sig=AbC%2Bd%3D&se=2030",
         "https://a.blob.core.windows.net/c/b.zip?sv=2021-08-06&sr=b&sig=<redacted>&se=2030"},
        {"azure account key",
         "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=Zm9v+YmFy/==;EndpointSuffix=core.windows.net",
         "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=<redacted>;EndpointSuffix=core.windows.net"},
        {"aws access key ids", "keys AKIAIOSFODNN7EXAMPLE and ASIAY34FZKBOKMUTVV7A in use",
         "keys <redacted> and <redacted> in use"},
        {"aws secret in ini form", "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\nregion = x",
         "aws_secret_access_key = <redacted>\nregion = x"},
        {"aws presigned url",
         "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAX/20240101/us-east-1/s3/aws4_request"
         "&X-Amz-Security-Token=FwoGZX&X-Amz-Signature=0123abcd",
         "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=<redacted>&X-Amz-Security-Token=<redacted>"
         "&X-Amz-Signature=<redacted>"},
        {"pwd and passwd", "Server=db;Uid=u;Pwd=s3cr3t;Database=x passwd=abc", "Server=db;Uid=u;Pwd=<redacted>;Database=x passwd=<redacted>"},
        {"smtp password setting", "smtp_password='p w'", "smtp_password='<redacted>'"},
        {"proxy credentials", "proxy http://user:pa55@proxy.local:8080 refused",
         "proxy http://user:<redacted>@proxy.local:8080 refused"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_for_log(c.input), c.expected) << c.name;
}

// A tokened URL carried inside another URL's parameter: the "=" (and the separator before the
// key) arrive percent-encoded once or twice; the value ends at "&" or an encoded "&".
TEST(Redact, MasksSecretsInsideEncodedUrls) {
    const Case cases[] = {
        {"return url with its token", "https://p/signin?returnUrl=https%3A%2F%2Fp%2Fitems%3Ftoken%3DSECRET1%26f%3Djson",
         "https://p/signin?returnUrl=https%3A%2F%2Fp%2Fitems%3Ftoken%3D<redacted>%26f%3Djson"},
        {"lower-case escapes", "returnUrl=%2fx%3ftoken%3dSECRET2%26num%3d1", "returnUrl=%2fx%3ftoken%3d<redacted>%26num%3d1"},
        {"encoded twice", "next=a%253Ftoken%253DSECRET3%2526f%253Djson", "next=a%253Ftoken%253D<redacted>%2526f%253Djson"},
        {"exact key behind an encoded separator", "u=%3Fpwd%3DSECRET4%26a%3D1 and %253Fsig%253DSECRET5",
         "u=%3Fpwd%3D<redacted>%26a%3D1 and %253Fsig%253D<redacted>"},
        {"value up to a plain ampersand", "r=x%3Fpassword%3DSECRET6&next=1", "r=x%3Fpassword%3D<redacted>&next=1"},
        {"at the end of the text", "error near %26access_token%3DSECRET7", "error near %26access_token%3D<redacted>"},
        {"in a JSON error body", R"({"error": {"message": "login at /signin?returnUrl=%2Fa%3Ftoken%3DSECRET8"}})",
         R"({"error": {"message": "login at /signin?returnUrl=%2Fa%3Ftoken%3D<redacted>"}})"},
        {"ordinary encoded parameters stay", "returnUrl=%2Fa%3Ff%3Djson%26num%3D10",
         "returnUrl=%2Fa%3Ff%3Djson%26num%3D10"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_for_log(c.input), c.expected) << c.name;
}

TEST(Redact, LeavesOrdinaryTextAlone) {
    const std::string texts[] = {
        "Exported 12 items in 3.5 s (45/120)",
        "Invalid password: please try again",  // prose, not an assignment
        "https://host.test:8080/arcgis/rest/services?f=json&num=100#frag",
        "tokens=5 maxtoken_count=3 signature=abc",
        "token == expected",                    // a comparison
        "token=&f=json",                       // nothing to mask
        "AKIAIOSFODNN7EXAMPL is 19 characters",
        "user@example.com wrote http://host/path?email=a@b.c",
        "{\"token\": null, \"expires\": 1700000000}",
        "",
    };
    for (const auto& t : texts) EXPECT_EQ(sanitize_for_log(t), t);
}

TEST(Redact, RedactUrlReplacesOnlyTheTokenParameter) {
    const Case cases[] = {
        {"first parameter", "https://h/x?token=abc&f=json", "https://h/x?token=<redacted>&f=json"},
        {"later, capitalised", "https://h/x?f=json&Token=abc", "https://h/x?f=json&token=<redacted>"},
        {"stops at whitespace", "GET https://h/x?token=abc HTTP/1.1", "GET https://h/x?token=<redacted> HTTP/1.1"},
        {"empty value kept", "https://h/x?token=&f=json", "https://h/x?token=&f=json"},
        {"other names kept", "https://h/x?mytoken=abc&access_token=def", "https://h/x?mytoken=abc&access_token=def"},
        {"no query", "https://h/token=abc", "https://h/token=abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_url(c.input), c.expected) << c.name;
}

TEST(Redact, SurvivesHugeAndBinaryInput) {
    std::string binary;
    for (int round = 0; round < 64; ++round)
        for (int b = 0; b < 256; ++b) binary += static_cast<char>(b);
    const std::string secret = "SECRETVALUE42";
    const std::string mixed = binary + "&token=" + secret + '\0' + binary + "\"password\": \"" + secret;
    std::string out;
    EXPECT_NO_THROW(out = sanitize_for_log(mixed));
    EXPECT_EQ(out.find(secret), std::string::npos);
    EXPECT_NE(out.find("token=<redacted>"), std::string::npos);

    // Long runs that a backtracking matcher would recurse through, and a token at the very end.
    // A scan that goes back over the runs takes hours on this input and a recursive one
    // overflows its stack; a linear one takes a few seconds even under a sanitizer. The bound is
    // on processor time, which other processes on a loaded machine do not stretch.
    const std::string huge = std::string(8 << 20, 'a') + " token=" + secret + " " + std::string(1 << 20, '"');
    const std::clock_t start = std::clock();
    EXPECT_NO_THROW(out = sanitize_for_log(huge));
    EXPECT_NO_THROW((void)redact_url(huge));
    EXPECT_EQ(out.find(secret), std::string::npos);
    EXPECT_EQ(out.size(), huge.size() - secret.size() + std::string("<redacted>").size());
    EXPECT_LT(static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC, 30.0);
}

}  // namespace
}  // namespace vellumir
