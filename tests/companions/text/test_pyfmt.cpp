#include "companions/text/pyfmt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vellumir::pyfmt {
namespace {

TEST(PyFmt, FloatReprMatchesTheShortestRoundTripForm) {
    struct Case {
        double value;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.0001, "0.0001"},           // last plain form below 1
        {0.00001, "1e-05"},           // first exponent form below 1
        {1.5e-7, "1.5e-07"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},              // first exponent form above 1
        {12345678901234567.0, "1.2345678901234568e+16"},
        {123456789.123, "123456789.123"},
        {1e22, "1e+22"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(py_float(c.value), c.expected) << c.expected;
}

TEST(PyFmt, RoundIsHalfToEvenOnTheExactBinaryValue) {
    struct Case {
        double value;
        int ndigits;
        double expected;
    };
    const std::vector<Case> cases = {
        {2.675, 2, 2.67},     // 2.675 is stored slightly below the tie
        {1.005, 2, 1.0},
        {0.125, 2, 0.12},     // an exact tie goes to the even digit
        {0.375, 2, 0.38},
        {2.5, 0, 2.0},
        {3.5, 0, 4.0},
        {-2.5, 0, -2.0},
        {1234.5678, 1, 1234.6},
        {1234.5678, -2, 1200.0},
        {1250.0, -2, 1200.0},
        {1350.0, -2, 1400.0},
        {0.3333333, 3, 0.333},
    };
    for (const auto& c : cases)
        EXPECT_EQ(py_round(c.value, c.ndigits), c.expected) << c.value << " at " << c.ndigits;

    const std::vector<std::pair<double, std::int64_t>> whole = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, 0}, {-1.5, -2}, {2.51, 3}};
    for (const auto& [v, expected] : whole) EXPECT_EQ(py_round_int(v), expected) << v;
    EXPECT_THROW(py_round_int(std::numeric_limits<double>::infinity()), std::domain_error);
}

TEST(PyFmt, ReprPicksQuotesAndEscapesLikeTheLanguage) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"abc", "'abc'"},
        {"", "''"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"it's \"x\"", "'it\\'s \"x\"'"},
        {"a\nb\tc\r", "'a\\nb\\tc\\r'"},
        {"back\\slash", "'back\\\\slash'"},
        {std::string("\x01\x1f\x7f", 3), "'\\x01\\x1f\\x7f'"},
        {std::string("nul\0", 4), "'nul\\x00'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},            // printable accents stay as they are
        {"\xc2\xa0", "'\\xa0'"},                    // no-break space
        {"\xc2\x85", "'\\x85'"},                    // C1 control
        {"zero\xe2\x80\x8bwidth", "'zero\\u200bwidth'"},
        {"\xee\x80\x80", "'\\ue000'"},              // private use
        {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},  // emoji are printable
        {"\xf3\xb0\x80\x80", "'\\U000f0000'"},      // supplementary private use
        {"bad\xff", "'bad\\xff'"},                  // not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(py_repr(c.text), c.expected) << c.expected;
}

TEST(PyFmt, ListReprUsesTheTextRepr) {
    EXPECT_EQ(py_list({}), "[]");
    EXPECT_EQ(py_list({"a", "b"}), "['a', 'b']");
    EXPECT_EQ(py_list({"it's", "x\ny"}), "[\"it's\", 'x\\ny']");
    EXPECT_EQ(py_bool(true), "True");
    EXPECT_EQ(py_bool(false), "False");
}

TEST(PyFmt, ThousandsSeparators) {
    const std::vector<std::pair<std::int64_t, const char*>> ints = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {-1234, "-1,234"},
        {1234567, "1,234,567"},
        {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
    };
    for (const auto& [v, expected] : ints) EXPECT_EQ(py_thousands(v), expected);

    EXPECT_EQ(py_thousands(1234.5), "1,234.5");
    EXPECT_EQ(py_thousands(1234567.0), "1,234,567.0");
    EXPECT_EQ(py_thousands(-0.25), "-0.25");
    EXPECT_EQ(py_thousands(1e16), "1e+16");
    EXPECT_EQ(py_thousands_fixed(1234.5, 2), "1,234.50");
    EXPECT_EQ(py_thousands_fixed(999999.996, 2), "1,000,000.00");
}

TEST(PyFmt, LowerCasesEveryScriptWithTheRootRules) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Parcels 2024 ROADS", "parcels 2024 roads"},
        {"", ""},
        {"\xc3\x89mile", "\xc3\xa9mile"},                            // Émile -> émile
        {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82"},  // ΣΑΣ -> σας: final sigma
        {"\xd0\x9c\xd0\x9e\xd0\xa1\xd0\x9a\xd0\x92\xd0\x90",
         "\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0"},    // МОСКВА -> москва
        {"I\xc4\xb0", "ii\xcc\x87"},                                 // Iİ -> ii̇: no Turkish rule, longer
        {"\xe1\xba\x9e", "\xc3\x9f"},                               // ẞ -> ß
        {"\xe6\x9d\xb1\xe4\xba\xac", "\xe6\x9d\xb1\xe4\xba\xac"},  // 東京 has no case
        {"A\xff" "B", "a\xef\xbf\xbd" "b"},                           // a stray byte becomes U+FFFD
    };
    for (const auto& [in, expected] : cases) EXPECT_EQ(py_lower(in), expected) << py_repr(in);
}

TEST(PyFmt, DecodedJsonValuesPrintAsTheLanguagePrintsThem) {
    const auto v = nlohmann::json::parse(R"({"b": [1, 2.5, true, null], "a": "it's"})");
    EXPECT_EQ(py_repr_value(v), R"({'a': "it's", 'b': [1, 2.5, True, None]})");
    EXPECT_EQ(py_str_value(nlohmann::json("plain")), "plain");
    EXPECT_EQ(py_repr_value(nlohmann::json("plain")), "'plain'");
    EXPECT_EQ(py_str_value(nlohmann::json(1.0)), "1.0");
}

TEST(PyFmt, BytesDecodingAndRepr) {
    EXPECT_EQ(utf8_decode_ignore("a\xFF" "b\xC3\xA9\xE2\x82"), "ab\xC3\xA9") << "bad and cut sequences dropped";
    EXPECT_EQ(utf8_decode_ignore("\xC3\xA9xyz", 2), "\xC3\xA9x");
    EXPECT_EQ(py_bytes_repr(std::string("<html>\n\x00\xFF'", 10)), "b\"<html>\\n\\x00\\xff'\"");
    EXPECT_EQ(py_bytes_repr(""), "b''");
}

TEST(PyFmt, CaseFoldingForNames) {
    EXPECT_EQ(casefold("Alice.Smith"), "alice.smith");
    EXPECT_EQ(casefold("ÖLAF"), casefold("ölaf"));
    EXPECT_EQ(casefold("Straße"), "strasse");
    EXPECT_EQ(casefold("STRASSE"), casefold("straße"));
    EXPECT_NE(casefold("alice"), casefold("alicé"));
}

}  // namespace
}  // namespace vellumir::pyfmt
