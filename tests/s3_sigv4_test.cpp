// Request signing against the published examples: the signature test suite
// (service "service", 2015-08-30) and the S3 examples (2013-05-24).

#include "s3/sigv4.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const char empty_sha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string authorization(const ks_s3_sigv4_scope &scope, const char *date, const char *method, const char *path,
                          const char *query, const std::vector<ks_s3_sigv4_header> &headers, const char *payload)
{
    const ks_s3_sigv4_request r = {method, path, query, headers.data(), headers.size(), payload};
    char out[1024];

    if (!ks_s3_sigv4_authorization(&scope, date, &r, out, sizeof out))
        return "<failed>";
    return out;
}

std::string taken(char *text)
{
    std::string out = text != nullptr ? text : "<null>";
    free(text);
    return out;
}

} // namespace

TEST(Sigv4, SignatureTestSuite)
{
    const ks_s3_sigv4_scope scope = {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "service"};
    const struct {
        const char *name, *method, *path, *query;
        std::vector<ks_s3_sigv4_header> extra;
        const char *payload, *signature;
    } cases[] = {
        {"get-vanilla", "GET", "/", nullptr, {}, empty_sha256,
         "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {"get-vanilla-empty-query-key", "GET", "/", "Param1=value1", {}, empty_sha256,
         "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
        {"get-vanilla-query-order-key-case", "GET", "/", "Param2=value2&Param1=value1", {}, empty_sha256,
         "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
        {"get-vanilla-query-order-key", "GET", "/", "Param1=value2&Param1=Value1", {}, empty_sha256,
         "eedbc4e291e521cf13422ffca22be7d2eb8146eecf653089df300a15b2382bd1"},
        {"get-vanilla-query-order-value", "GET", "/", "Param1=value2&Param1=value1", {}, empty_sha256,
         "5772eed61e12b33fae39ee5e7012498b51d56abc0abb7c60486157bd471c4694"},
        {"get-vanilla-query-unreserved", "GET", "/",
         "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz="
         "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
         {}, empty_sha256, "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
        {"get-vanilla-utf8-query", "GET", "/", "\xe1\x88\xb4=bar", {}, empty_sha256,
         "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
        {"get-utf8", "GET", "/%E1%88%B4", nullptr, {}, empty_sha256,
         "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
        {"get-space", "GET", "/example%20space/", nullptr, {}, empty_sha256,
         "652487583200325589f1fba4c7e578f72c47cb61beeca81406b39ddec1366741"},
        {"get-header-key-duplicate", "GET", "/", nullptr,
         {{"My-Header1", "value2"}, {"My-Header1", "value2"}, {"My-Header1", "value1"}}, empty_sha256,
         "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
        {"get-header-value-trim", "GET", "/", nullptr, {{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}},
         empty_sha256, "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
        {"post-vanilla", "POST", "/", nullptr, {}, empty_sha256,
         "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
        {"post-vanilla-query", "POST", "/", "Param1=value1", {}, empty_sha256,
         "28038455d6de14eafc1f9222cf5aa6f1a96197d7deb8263271d420d138af7f11"},
        {"post-header-key-sort", "POST", "/", nullptr, {{"My-Header1", "value1"}}, empty_sha256,
         "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
        {"post-header-value-case", "POST", "/", nullptr, {{"My-Header1", "VALUE1"}}, empty_sha256,
         "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d"},
        {"post-x-www-form-urlencoded", "POST", "/", nullptr,
         {{"Content-Type", "application/x-www-form-urlencoded"}},
         "9095672bbd1f56dfc5b65f3e153adc8731a4a654192329106275f4c7b24d0b6e",
         "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
    };

    for (const auto &c : cases) {
        std::vector<ks_s3_sigv4_header> headers = {{"Host", "example.amazonaws.com"},
                                                   {"X-Amz-Date", "20150830T123600Z"}};
        headers.insert(headers.end(), c.extra.begin(), c.extra.end());
        std::string value =
            authorization(scope, "20150830T123600Z", c.method, c.path, c.query, headers, c.payload);
        EXPECT_EQ(value.substr(value.find("Signature=") + 10), c.signature) << c.name;
        EXPECT_TRUE(value.starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/"
                                      "aws4_request, SignedHeaders="))
            << c.name << ": " << value;
    }
}

TEST(Sigv4, StepsOfTheVanillaRequest)
{
    const ks_s3_sigv4_scope scope = {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "service"};
    const std::vector<ks_s3_sigv4_header> headers = {{"Host", "example.amazonaws.com"},
                                                     {"X-Amz-Date", "20150830T123600Z"}};
    const ks_s3_sigv4_request r = {"GET", "/", nullptr, headers.data(), headers.size(), empty_sha256};

    std::string request = taken(ks_s3_sigv4_canonical_request(&r));
    EXPECT_EQ(request, "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" +
                           std::string(empty_sha256));
    EXPECT_EQ(taken(ks_s3_sigv4_string_to_sign(&scope, "20150830T123600Z", request.c_str())),
              "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
              "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
}

// The S3 documentation's examples, header for header.
TEST(Sigv4, S3Examples)
{
    const ks_s3_sigv4_scope scope = {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1",
                                     "s3"};
    const char welcome[] = "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072";
    const char host[] = "examplebucket.s3.amazonaws.com", date[] = "20130524T000000Z";
    const std::string credential = "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
                                   "aws4_request, ";

    // PUT of "Welcome to Amazon S3." as test$file.text.
    EXPECT_EQ(authorization(scope, date, "PUT", "/test%24file.text", nullptr,
                            {{"Host", host},
                             {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                             {"x-amz-date", date},
                             {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                             {"x-amz-content-sha256", welcome}},
                            welcome),
              credential + "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class, "
                           "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
    // GET of the first ten bytes.
    EXPECT_EQ(authorization(scope, date, "GET", "/test.txt", nullptr,
                            {{"Host", host}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", empty_sha256},
                             {"x-amz-date", date}},
                            empty_sha256),
              credential + "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
                           "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    // A sub-resource without a value, and a listing with parameters.
    const std::vector<ks_s3_sigv4_header> plain = {
        {"Host", host}, {"x-amz-content-sha256", empty_sha256}, {"x-amz-date", date}};
    EXPECT_EQ(authorization(scope, date, "GET", "/", "lifecycle", plain, empty_sha256),
              credential + "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
                           "Signature=fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");
    EXPECT_EQ(authorization(scope, date, "GET", "/", "max-keys=2&prefix=J", plain, empty_sha256),
              credential + "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
                           "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(Sigv4, EncodingAndDate)
{
    const struct {
        std::string in;
        bool keep_slash;
        const char *out;
    } cases[] = {
        {"fleet/web-01/2024-02-29/unknown/x.txt", true, "fleet/web-01/2024-02-29/unknown/x.txt"},
        {"a b/c", true, "a%20b/c"},
        {"a b/c", false, "a%20b%2Fc"},
        {"-._~AZaz09", false, "-._~AZaz09"},
        {"2~Ab+c=/", false, "2~Ab%2Bc%3D%2F"},
        {"\xe1\x88\xb4\x7f", true, "%E1%88%B4%7F"},
    };
    for (const auto &c : cases) {
        char out[64];
        size_t n = ks_s3_sigv4_encode(c.in.data(), c.in.size(), c.keep_slash, out, sizeof out);
        EXPECT_EQ(std::string(out), c.out);
        EXPECT_EQ(n, strlen(c.out));
    }
    // A buffer too small gets what fits, and the whole length is returned.
    char small[5];
    EXPECT_EQ(ks_s3_sigv4_encode("a b c", 5, false, small, sizeof small), 9u);
    EXPECT_STREQ(small, "a%20");

    char date[KS_S3_SIGV4_DATE_SIZE];
    ks_s3_sigv4_date(1709251199, date);
    EXPECT_STREQ(date, "20240229T235959Z");
}
