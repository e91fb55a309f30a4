/*
 * Unit tests for the text helpers: UTF-8 checking, lossy conversion, one-step decoding, streaming
 * checking, trimming and encoding, plus ASCII case folding, debug quoting, strict base64 and
 * base64url, UUIDs and random bytes, hex, and percent encoding. Most tests are table driven. An
 * array of cases spells out the expected bytes, and a loop checks each case with EXPECT so that
 * one failure still runs the rest and prints the input. The tests share no state and call the
 * library functions directly.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/text/ascii.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/hex.hpp"
#include "platform/text/ids.hpp"
#include "platform/text/quote.hpp"
#include "platform/text/utf8.hpp"

using namespace korvelan::text;

// Each case gives the expected validity and the exact lossy output, where R is the UTF-8 encoding
// of U+FFFD. Worked example: "\xE0\x80\xAF" yields three R because 80 is not allowed after E0. So
// E0 is replaced alone, and 80 and AF are then lone continuation bytes. By contrast "\xE6\x97"
// yields one R, since the two bytes form one valid but unfinished prefix.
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
    // This holds for every case, invalid ones included, so the lossy output is always valid UTF-8.
    EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(c.in)));
  }
}

// decode_utf8_at reports the scalar, the bytes consumed and a fault. For a fault, the length is
// the maximal subpart. "\xF0\x9F\x41" gives 2 because F0 9F is a valid prefix that the 41 breaks.
// "\xE0\x9F\xBF" gives 1 because 9F is already outside what E0 allows. The truncated fault means
// the input ended inside a valid prefix.
TEST(Utf8, DecodeAtGivesScalarOrMaximalSubpartAndFault) {
  using F = Utf8Fault;
  struct Case {
    std::string in;
    char32_t scalar;
    std::size_t length;
    Utf8Fault fault;
  };
  const Case cases[] = {
      {"A", U'A', 1, F::none},
      {"\xC3\xA9x", U'\xE9', 2, F::none},
      {"\xE0\xA0\x80", U'\x800', 3, F::none},         // smallest three-byte scalar
      {"\xED\x9F\xBF", U'\xD7FF', 3, F::none},        // last scalar before the surrogates
      {"\xEE\x80\x80", U'\xE000', 3, F::none},        // first scalar after them
      {"\xF0\x9F\x98\x80", U'\x1F600', 4, F::none},
      {"\xF4\x8F\xBF\xBF", U'\x10FFFF', 4, F::none},
      {"\x80", 0, 1, F::invalid},                      // lone continuation byte
      {"\xC0\xAF", 0, 1, F::invalid},                  // overlong two-byte lead
      {"\xC1\xBF", 0, 1, F::invalid},
      {"\xE0\x9F\xBF", 0, 1, F::invalid},              // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", 0, 1, F::invalid},          // overlong four-byte form
      {"\xED\xA0\x80", 0, 1, F::invalid},              // high surrogate
      {"\xED\xBF\xBF", 0, 1, F::invalid},              // low surrogate
      {"\xF4\x90\x80\x80", 0, 1, F::invalid},          // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 1, F::invalid},
      {"\xFF", 0, 1, F::invalid},
      {"\xE6\x41", 0, 1, F::invalid},                  // ASCII where a continuation belongs
      {"\xF0\x9F\x41", 0, 2, F::invalid},
      {"\xF0\x9F\x98\xF0", 0, 3, F::invalid},
      {"\xC3", 0, 1, F::truncated},
      {"\xE6\x97", 0, 2, F::truncated},
      {"\xF0\x9F\x98", 0, 3, F::truncated},
  };
  for (const auto& c : cases) {
    const Utf8Step step = decode_utf8_at(c.in, 0);
    EXPECT_EQ(step.fault, c.fault) << c.in;
    EXPECT_EQ(step.length, c.length) << c.in;
    // The scalar is only compared for well-formed input; the 0 written in the fault cases is never
    // checked.
    if (c.fault == F::none) {
      EXPECT_EQ(step.scalar, c.scalar) << c.in;
    }
  }
  // Decoding starts where it is told to.
  const Utf8Step mid = decode_utf8_at("ab\xE6\x97\xA5", 2);
  // Offset 2 skips "ab", so the three following bytes decode as one scalar of length 3.
  EXPECT_EQ(mid.scalar, U'\x65E5');
  EXPECT_EQ(mid.length, 3u);
}

// The replacements match the UTF-8 lossy path. The truncated "\xE6\x97" gives one U+FFFD, and the
// surrogate bytes ED A0 80 give three, one per byte.
TEST(Utf8, Utf32LossyMatchesUtf8Lossy) {
  EXPECT_EQ(to_utf32_lossy(""), U"");
  EXPECT_EQ(to_utf32_lossy("a\xC3\xA9\xF0\x9F\x98\x80"), U"a\xE9\x1F600");
  EXPECT_EQ(to_utf32_lossy("\xE6\x97" "x\xED\xA0\x80"), U"\xFFFDx\xFFFD\xFFFD\xFFFD");
  EXPECT_EQ(to_utf32_lossy("\xEF\xBB\xBFx"), U"\xFEFFx");  // a byte-order mark is a character
}

// The streaming check agrees with the whole-text check wherever the text is split, and names the
// first ill-formed byte.
TEST(Utf8, ValidatorAcceptsSplitSequencesAndStopsAtTheFault) {
  // The texts mix valid input with each kind of fault, including a truncated one at the end.
  const std::string texts[] = {
      "", "plain", "h\xC3\xA9llo \xE6\x97\xA5 \xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "a\xFF" "b", "\xC0\xAF",
      "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE6\x97", "\xF0\x9F\x98" "x", "\x80",
  };
  for (const std::string& t : texts) {
    const auto* p = reinterpret_cast<const unsigned char*>(t.data());
    // cut runs up to and including the size, so both an empty first chunk and an empty second
    // chunk are tried.
    for (std::size_t cut = 0; cut <= t.size(); ++cut) {
      Utf8Validator v;
      // feed returns how many bytes it accepted, so ok needs both chunks taken whole and
      // complete() to report no open sequence. Because && short-circuits, the second feed is
      // skipped once the first stops early.
      const bool ok = v.feed(p, cut) == cut && v.feed(p + cut, t.size() - cut) == t.size() - cut && v.complete();
      EXPECT_EQ(ok, is_valid_utf8(t)) << t << " cut at " << cut;
    }
  }
  Utf8Validator v;
  const std::string bad = "ab\xE6\x97\x41";
  // The four bytes before 0x41 are accepted. The count is therefore the offset of the first
  // ill-formed byte.
  EXPECT_EQ(v.feed(reinterpret_cast<const unsigned char*>(bad.data()), bad.size()), 4u);
  Utf8Validator open;
  // An unfinished prefix is accepted by feed; only complete() reports it as missing bytes.
  EXPECT_EQ(open.feed(reinterpret_cast<const unsigned char*>("\xF0\x9F"), 2), 2u);
  EXPECT_FALSE(open.complete());
}

// Trimming removes characters with the Unicode White_Space property from both ends, multi-byte
// ones included. Other invisible characters stay.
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

// Each code point sits at an edge of an encoding length: 1, 2, 3 and 4 bytes.
TEST(Utf8, AppendEncodesEachLengthAndRoundTrips) {
  std::string out = "x";
  for (char32_t cp : {U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFD', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
    append_utf8(out, cp);
  }
  // The length 24 is given explicitly because of the embedded NUL. It is the 1 byte of "x", plus
  // 1+1+2+2+3+3+3+4+4 for the nine code points.
  EXPECT_EQ(out, std::string("x\0\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBD\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 24));
  EXPECT_TRUE(is_valid_utf8(out));
}

// '@'/'`' and '['/'{' differ by 0x20 just like case pairs. A fold that flipped that bit without
// checking for A-Z would wrongly match them.
TEST(Ascii, CaseFoldsOnlyTheAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // "\xc3\x89" is É and "\xc3\xa9" é: bytes outside A-Z never fold; '@' and '`' sit next to the letters.
  for (const Case& c : {Case{"Content-Type", "content-type", true}, Case{"", "", true}, Case{"abc", "abcd", false},
                        Case{"\xc3\x89", "\xc3\xa9", false}, Case{"@[", "`{", false}, Case{"ZA", "za", true}})
    EXPECT_EQ(ascii_iequal(c.a, c.b), c.equal) << c.a << " / " << c.b;
  // Only A-Z change; the non-ASCII bytes and '@' pass through.
  EXPECT_EQ(ascii_lower("HeLLo-\xc3\x89@Z"), "hello-\xc3\x89@z");
}

TEST(Quote, EscapesControlsAndChoosesC1) {
  // The length 18 is explicit because the input holds a NUL.
  const std::string in("a\"b\\c\n\r\t\0\x01\x1F\x7F\xC2\x85\xC2\xA0\xC3\xA9", 18);
  EXPECT_EQ(debug_quoted(in, QuoteControls::c0),
            "\"a\\\"b\\\\c\\n\\r\\t\\0\\u{1}\\u{1f}\\u{7f}\xC2\x85\xC2\xA0\xC3\xA9\"");
  // c0_and_c1 also escapes U+0085. The no-break space and é stay raw in both modes.
  EXPECT_EQ(debug_quoted(in, QuoteControls::c0_and_c1),
            "\"a\\\"b\\\\c\\n\\r\\t\\0\\u{1}\\u{1f}\\u{7f}\\u{85}\xC2\xA0\xC3\xA9\"");
  EXPECT_EQ(debug_quoted("", QuoteControls::c0), "\"\"");
  // A lone lead byte with no continuation is copied through unescaped.
  EXPECT_EQ(debug_quoted("\xC2", QuoteControls::c0_and_c1), "\"\xC2\"");
}

// The pairs cover each padding case: lengths 0 to 6 give 0, 2, 1, 0, 2, 1, 0 '=' signs, plus bytes
// that use '+' and '/'.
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
  // The url alphabet uses '-' and '_' in place of '+' and '/', and drops padding, so "f" encodes
  // as "Zg" rather than "Zg==".
  EXPECT_EQ(base64url_encode(std::string("\xFB\xFF\x00", 3)), "-_8A");
  EXPECT_EQ(base64url_encode("f"), "Zg");
  EXPECT_EQ(*base64url_decode("Zm9vYg"), "foob");
  EXPECT_EQ(*base64url_decode("-_8A"), std::string("\xFB\xFF\x00", 3));
}

// Symbol errors give the byte value in decimal and its offset. Symbol checks come before the
// length check, so "Zm8==" reports the '=' at offset 3 rather than length 5. The "last symbol"
// errors reject a final character whose unused low bits are non-zero. Such input would not
// re-encode to itself.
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
  // The url decoder refuses '=' padding and the standard alphabet's '+' and '/'.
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

// Index 14 holds the version digit and index 19 the variant digit, which must be one of 8, 9, a or
// b. Across 200 draws, the set insert fails on any repeat.
TEST(Ids, UuidV4FormAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = uuid_v4();
    ASSERT_TRUE(is_uuid_text(u)) << u;
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_TRUE(seen.insert(u).second);
  }
  // is_uuid_text refuses upper-case hex.
  EXPECT_FALSE(is_uuid_text("6F9619FF-8B86-4011-B42D-00C04FC964FF"));
}

TEST(Ids, ParseUuidRoundTripsAndRefusesOtherText) {
  const std::string u = uuid_v4();
  auto bytes = parse_uuid(u);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(uuid_to_string(*bytes), u);
  // parse_uuid accepts upper case and the form without dashes, so both inputs give equal results.
  EXPECT_EQ(parse_uuid("6F9619FF-8B86-4011-B42D-00C04FC964FF"), parse_uuid("6f9619ff8b864011b42d00c04fc964ff"));
  // The bad inputs are empty, one digit short, a wrong separator, a non-hex digit, and a dash at
  // the end of the undashed form.
  for (const char* bad : {"", "6f9619ff-8b86-4011-b42d-00c04fc964f", "6f9619ff-8b86-4011-b42d_00c04fc964ff",
                          "6f9619ff-8b86-4011-b42d-00c04fc964fg", "6f9619ff8b864011b42d00c04fc964f-"}) {
    EXPECT_FALSE(parse_uuid(bad)) << bad;
  }
}

// A request for zero bytes gives an empty string. Two 32-byte draws are expected to differ.
TEST(Ids, RandomBytes) {
  EXPECT_EQ(random_bytes(0), "");
  const std::string a = random_bytes(32), b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(Hex, EncodeInEitherCaseAndDecode) {
  const std::string bytes("\x00\xAB\xff\x10", 4);
  EXPECT_EQ(hex_encode(bytes), "00abff10");
  EXPECT_EQ(hex_encode(bytes, HexCase::upper), "00ABFF10");
  EXPECT_EQ(hex_digit(10), 'a');
  EXPECT_EQ(hex_digit(15, HexCase::upper), 'F');
  // hex_digit masks to the low four bits, so 0x1F becomes 15 and gives 'f'.
  EXPECT_EQ(hex_digit(0x1F), 'f');  // only the low four bits count
  // Decoding accepts mixed case. Errors name an odd length or the offset of the first non-hex
  // character.
  EXPECT_EQ(*hex_decode("00ABff10"), bytes);
  EXPECT_EQ(*hex_decode(""), "");
  EXPECT_EQ(hex_decode("abc").error(), "invalid hex: odd length 3");
  EXPECT_EQ(hex_decode("0g").error(), "invalid hex character at offset 1");
  // The characters next to the digit and letter ranges are not digits.
  for (char c : {'/', ':', '@', 'G', '`', 'g', ' ', '\0'}) EXPECT_EQ(hex_value(c), -1) << c;
  EXPECT_EQ(hex_value('0'), 0);
  EXPECT_EQ(hex_value('9'), 9);
  EXPECT_EQ(hex_value('a'), 10);
  EXPECT_EQ(hex_value('F'), 15);
}

// percent_encode keeps only the bytes the given predicate accepts and writes every other byte as
// %XX in upper-case hex. With SpaceAs::plus, a space becomes '+', so a literal '+' must be escaped
// as %2B.
TEST(Percent, EncodeKeepsOnlyWhatTheCallerKeeps) {
  struct Case {
    std::string in;
    SpaceAs space;
    std::string out;
  };
  const Case cases[] = {
      {"AZaz09-._~", SpaceAs::percent, "AZaz09-._~"},
      {":/?#[]@", SpaceAs::percent, "%3A%2F%3F%23%5B%5D%40"},
      {"!$&'()*+,;=", SpaceAs::percent, "%21%24%26%27%28%29%2A%2B%2C%3B%3D"},
      {"a b%", SpaceAs::percent, "a%20b%25"},
      {"a b+", SpaceAs::plus, "a+b%2B"},
      {"\xC3\xA9\xFF", SpaceAs::percent, "%C3%A9%FF"},  // upper-case hex, bytes as they are
      {std::string("\0\x7F", 2), SpaceAs::percent, "%00%7F"},
      {"", SpaceAs::plus, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in, is_unreserved, c.space), c.out) << c.in;
  // append_percent_encoded writes a single escaped byte after the existing content.
  std::string out = "x";
  append_percent_encoded(out, 0xAB);
  EXPECT_EQ(out, "x%AB");
}

// Only a '%' followed by two hex digits is decoded, and anything else stays as written. In "%%41",
// the first '%' is followed by "%4" and kept, then %41 becomes 'A'. In "%2541", the result "%41"
// is not decoded a second time. '+' stays '+'.
TEST(Percent, DecodeTakesOnlyCompleteEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"%41%42c", "ABc"}, {"%e9%C3%a9", "\xE9\xC3\xA9"}, {"%", "%"},   {"a%4", "a%4"},
      {"%zz%4g", "%zz%4g"}, {"%%41", "%A"},                 {"%2541", "%41"},  // decoded once only
      {"+", "+"},          {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}
