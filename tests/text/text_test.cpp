#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/text/base64.hpp"
#include "platform/text/ids.hpp"
#include "platform/text/quote.hpp"
#include "platform/text/utf8.hpp"

using namespace korvelan::text;

TEST(Utf8, ValidityAndMaximalSubpartReplacement) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"h\xC3\xA9llo \xE6\x97\xA5 \xF0\x9F\x98\x80", true, "h\xC3\xA9llo \xE6\x97\xA5 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + R + "b"},
      {"\xC0\xAF", false, R + R},                        // overlong lead bytes are never valid
      {"\xE0\x80\xAF", false, R + R + R},                // E0 needs A0..BF next
      {"\xED\xA0\x80", false, R + R + R},                // surrogate
      {"\xF4\x90\x80\x80", false, R + R + R + R},        // above U+10FFFF
      {"\xE6\x97", false, R},                            // truncated: one maximal subpart
      {"\xF0\x9F\x98" "x", false, R + "x"},              // truncated 4-byte sequence then ASCII
      {"\xE6\x97\xE6\x97\xA5", false, R + "\xE6\x97\xA5"},
      {"\x80\x80", false, R + R},                        // lone continuation bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(to_utf8_lossy(c.in), c.lossy) << c.in;
    EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(c.in)));
  }
}

TEST(Utf8, TrimUsesWhiteSpaceProperty) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\r\v\f x \n", "x"},
      {"\xC2\xA0\xE3\x80\x80name\xE2\x80\x83", "name"},  // NBSP, ideographic space, em space
      {"\xC2\x85x\xE2\x80\xA8", "x"},                    // NEL, line separator
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},               // zero width space is not White_Space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Utf8, AppendEncodesEachLengthAndRoundTrips) {
  std::string out = "x";
  for (char32_t cp : {U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFD', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
    append_utf8(out, cp);
  }
  EXPECT_EQ(out, std::string("x\0\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBD\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 24));
  EXPECT_TRUE(is_valid_utf8(out));
}

TEST(Quote, EscapesControlsAndChoosesC1) {
  const std::string in("a\"b\\c\n\r\t\0\x01\x1F\x7F\xC2\x85\xC2\xA0\xC3\xA9", 18);
  EXPECT_EQ(debug_quoted(in, QuoteControls::c0),
            "\"a\\\"b\\\\c\\n\\r\\t\\0\\u{1}\\u{1f}\\u{7f}\xC2\x85\xC2\xA0\xC3\xA9\"");
  EXPECT_EQ(debug_quoted(in, QuoteControls::c0_and_c1),
            "\"a\\\"b\\\\c\\n\\r\\t\\0\\u{1}\\u{1f}\\u{7f}\\u{85}\xC2\xA0\xC3\xA9\"");
  EXPECT_EQ(debug_quoted("", QuoteControls::c0), "\"\"");
  EXPECT_EQ(debug_quoted("\xC2", QuoteControls::c0_and_c1), "\"\xC2\"");
}

TEST(Base64, StandardRoundTripAndEncoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xFB\xFF\x00", 3), "+/8A"}};
  for (const auto& [raw, enc] : cases) {
    EXPECT_EQ(base64_encode(raw), enc);
    auto dec = base64_decode(enc);
    ASSERT_TRUE(dec) << enc << ": " << dec.error();
    EXPECT_EQ(*dec, raw);
  }
  EXPECT_EQ(base64url_encode(std::string("\xFB\xFF\x00", 3)), "-_8A");
  EXPECT_EQ(base64url_encode("f"), "Zg");
  EXPECT_EQ(*base64url_decode("Zm9vYg"), "foob");
  EXPECT_EQ(*base64url_decode("-_8A"), std::string("\xFB\xFF\x00", 3));
}

TEST(Base64, StrictDecodeErrors) {
  struct Case {
    std::string in, error;
  };
  const Case standard[] = {
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zg==Zm9v", "Invalid symbol 61, offset 2."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Zm9v-_8A", "Invalid symbol 45, offset 4."},
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm8==", "Invalid symbol 61, offset 3."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& c : standard) {
    auto r = base64_decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error(), c.error) << c.in;
  }
  const Case url[] = {
      {"Zg==", "Invalid padding"},
      {"Zm9v+/8A", "Invalid symbol 43, offset 4."},
      {"Zh", "Invalid last symbol 104, offset 1."},
      {"Z", "Invalid input length: 1"},
  };
  for (const auto& c : url) {
    auto r = base64url_decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error(), c.error) << c.in;
  }
}

TEST(Ids, UuidV4FormAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = uuid_v4();
    ASSERT_TRUE(is_uuid_text(u)) << u;
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_TRUE(seen.insert(u).second);
  }
  EXPECT_FALSE(is_uuid_text("6F9619FF-8B86-4011-B42D-00C04FC964FF"));
}

TEST(Ids, ParseUuidRoundTripsAndRefusesOtherText) {
  const std::string u = uuid_v4();
  auto bytes = parse_uuid(u);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(uuid_to_string(*bytes), u);
  EXPECT_EQ(parse_uuid("6F9619FF-8B86-4011-B42D-00C04FC964FF"), parse_uuid("6f9619ff8b864011b42d00c04fc964ff"));
  for (const char* bad : {"", "6f9619ff-8b86-4011-b42d-00c04fc964f", "6f9619ff-8b86-4011-b42d_00c04fc964ff",
                          "6f9619ff-8b86-4011-b42d-00c04fc964fg", "6f9619ff8b864011b42d00c04fc964f-"}) {
    EXPECT_FALSE(parse_uuid(bad)) << bad;
  }
}

TEST(Ids, Hex) {
  EXPECT_EQ(hex_encode(std::string("\x00\xAB\xff", 3)), "00abff");
  EXPECT_EQ(*hex_decode("00ABff"), std::string("\x00\xAB\xff", 3));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}
