// Host parsing: domains (through UTS #46), IPv4 in its decimal, octal and hexadecimal forms,
// IPv6 with compression and an embedded IPv4 tail, and opaque hosts of non-special schemes.
#include <unicode/uidna.h>

#include <array>
#include <climits>
#include <cstdint>

#include "platform/text/hex.hpp"
#include "platform/text/utf8.hpp"
#include "platform/url/encoding.hpp"
#include "platform/url/url.hpp"

namespace korvelan::url {

namespace {

// Code points rejected in any host; an opaque host is checked against only this set.
bool is_forbidden_host(char32_t c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// A domain also rejects C0 controls, '%' and DEL. It is checked on the ASCII form after
// percent-decoding and IDNA.
bool is_forbidden_domain(char32_t c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Depends on hex_value returning a negative value for anything that is not a hex digit.
bool is_hex(char c) { return text::hex_value(c) >= 0; }

// One dot-separated part of an IPv4 address. Values saturate above 2^32 so that very long
// digit strings neither overflow nor pass the range checks.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  // An empty part, as in "1..2", makes the whole address fail.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // The cap lies above every limit checked later (the largest is 2^32 - 1), so a saturated value
  // still fails. value * 16 + 15 stays far below 2^64.
  constexpr std::uint64_t kCap = (1ull << 33);
  std::uint64_t value = 0;
  for (char c : part) {
    int d;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      d = text::hex_value(c);
    } else {
      // In octal the digits 8 and 9 are rejected, so "08" fails.
      if (!is_ascii_digit(c) || c - '0' >= radix) return std::nullopt;
      d = c - '0';
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > kCap) value = kCap;
  }
  return value;
}

// Always yields at least one part: "" gives one empty part, "a..b" gives "a", "", "b", and a
// trailing dot gives a trailing empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view domain) {
  // Only the last one or two parts matter; avoid splitting a long host entirely.
  std::string_view last = domain;
  // Only one trailing dot is dropped, so "1.2.3.4." is still judged by "4".
  if (!last.empty() && last.back() == '.') {
    last.remove_suffix(1);
    if (last.empty()) return false;  // the domain was "."
  }
  std::size_t dot = last.rfind('.');
  if (dot != std::string_view::npos) last = last.substr(dot + 1);
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  // A bare "0x" also counts as a number, because the loop has nothing to reject.
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2))
      if (!is_hex(c)) return false;
    return true;
  }
  return false;
}

std::expected<std::uint32_t, ParseError> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  // Drops only the empty part produced by a single trailing dot; any other empty part fails in
  // parse_ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(ParseError::invalid_ipv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(ParseError::invalid_ipv4);
    numbers.push_back(*n);
  }
  // Every number except the last must fit in one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(ParseError::invalid_ipv4);
  std::uint64_t last = numbers.back();
  if (last >= (1ull << (8 * (5 - numbers.size())))) return std::unexpected(ParseError::invalid_ipv4);
  std::uint64_t ipv4 = last;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// Writes the most significant byte first.
std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i > 0) out += '.';
  }
  return out;
}

std::expected<std::array<std::uint16_t, 8>, ParseError> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  const auto fail = std::unexpected(ParseError::invalid_ipv6);
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> char { return i < n ? in[i] : '\0'; };
  // A leading "::" reserves piece 0 as a zero and marks compression at piece 1. A single leading
  // ':' fails.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (p < n) {
    if (piece == 8) return fail;
    // Reached only after a piece and its ':' have been consumed, so this ':' is the second half of
    // a "::". The increment reserves one zero piece for it.
    if (in[p] == ':') {
      if (compress) return fail;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits are read. A fifth digit is not '.' or ':', so it fails below.
    while (length < 4 && p < n && is_hex(in[p])) {
      value = value * 16 + static_cast<unsigned>(text::hex_value(in[p]));
      ++p;
      ++length;
    }
    // A '.' means the digits just read start an embedded IPv4 tail. p is rewound over them, and at
    // most six pieces may come before it so that the two pieces it fills still fit.
    if (p < n && in[p] == '.') {
      if (length == 0) return fail;
      p -= length;
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (p < n) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4)
            ++p;
          else
            return fail;
        }
        if (p >= n || !is_ascii_digit(in[p])) return fail;
        while (p < n && is_ascii_digit(in[p])) {
          unsigned number = static_cast<unsigned>(in[p] - '0');
          // A number that starts with '0' and has more digits, such as "01", fails.
          if (!ipv4_piece)
            ipv4_piece = number;
          else if (*ipv4_piece == 0)
            return fail;
          else
            ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return fail;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      // The tail has already written its pieces and must end the input, so the store after the
      // branch is skipped.
      break;
    } else if (p < n && in[p] == ':') {
      ++p;
      // A ':' that ends the input, as in "1:", fails.
      if (p >= n) return fail;
    } else if (p < n) {
      return fail;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Pieces after the compression point move to the end. For "1::2", piece is 3 and compress is 2,
  // so address[2] swaps with address[7], giving 1,0,0,0,0,0,0,2.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    // Skips the rest of the compressed run, then resets for the next piece.
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // Inside the address only one ':' is needed, because the piece before it already wrote one.
      // For example 1,0,0,0,0,0,0,2 gives "[1::2]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    unsigned v = a[i];
    // Writes no leading zeros; a zero piece becomes "0".
    do {
      hex.insert(hex.begin(), text::hex_digit(v));
      v >>= 4;
    } while (v != 0);
    out += hex;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

const UIDNA* uts46() {
  // Opened on the first call and never closed. A failed open is kept as null, and domain_to_ascii
  // then reports invalid_domain for non-plain input.
  static const UIDNA* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_FAILURE(status) ? nullptr : p;
  }();
  return instance;
}

// Any non-ASCII byte, or any label starting with "xn--" in any case, sends the domain through ICU.
bool is_plain_ascii_domain(std::string_view domain) {
  for (char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  std::size_t start = 0;
  while (start <= domain.size()) {
    std::size_t dot = domain.find('.', start);
    // For the last label the length is npos, which substr reads as "to the end".
    std::string_view label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
        label[2] == '-' && label[3] == '-')
      return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain) {
  std::string out;
  if (is_plain_ascii_domain(domain)) {
    // ASCII without Punycode labels: UTS #46 only lower-cases.
    out.reserve(domain.size());
    for (char c : domain) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  } else {
    const UIDNA* idna = uts46();
    // The size bound keeps size * 2 + 16, and the lengths ICU returns, within int32_t.
    if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4))
      return std::unexpected(ParseError::invalid_domain);
    // Errors that the URL Standard's settings (CheckHyphens and VerifyDnsLength off) ignore.
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                       UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                       UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                       UIDNA_ERROR_HYPHEN_3_4;
    // The first guess at the output size. When ICU reports overflow, `len` is the size it needs,
    // and the second attempt uses exactly that.
    out.resize(domain.size() * 2 + 16);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                           out.data(), static_cast<int32_t>(out.size()), &info,
                                           &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        out.resize(static_cast<std::size_t>(len));
        continue;
      }
      // Any error outside kIgnored fails, as does an ICU failure status, including a second
      // overflow.
      if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0)
        return std::unexpected(ParseError::invalid_domain);
      out.resize(static_cast<std::size_t>(len));
      break;
    }
  }
  // An empty result fails, for example for empty input on the plain ASCII path.
  if (out.empty()) return std::unexpected(ParseError::invalid_domain);
  return out;
}

std::expected<Host, ParseError> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    // "[" alone fails because its last character is not ']'.
    if (input.back() != ']' || input.size() < 2) return std::unexpected(ParseError::invalid_ipv6);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    TRY(address);
    return Host{HostKind::ipv6, serialize_ipv6(*address)};
  }
  // Opaque hosts of non-special schemes are not decoded. Non-ASCII code points and controls are
  // percent-encoded, '%' is kept, and nothing is lower-cased.
  if (opaque) {
    std::string out;
    for (char32_t c : decode_utf8(input)) {
      if (is_forbidden_host(c)) return std::unexpected(ParseError::invalid_domain_character);
      append_encoded(out, c, EncodeSet::c0_control);
    }
    return Host{out.empty() ? HostKind::empty : HostKind::opaque, std::move(out)};
  }
  if (input.empty()) return std::unexpected(ParseError::empty_host);
  // Percent-decoding comes before IDNA, so "%41" becomes 'A' and then "a".
  std::string domain = text::to_utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  TRY(ascii);
  for (char c : *ascii)
    if (is_forbidden_domain(static_cast<unsigned char>(c)))
      return std::unexpected(ParseError::invalid_domain_character);
  // A domain whose last label looks numeric must be a valid IPv4 address. "example.1" therefore
  // fails, because "example" is not a number.
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    TRY(v4);
    return Host{HostKind::ipv4, serialize_ipv4(*v4)};
  }
  return Host{HostKind::domain, std::move(*ascii)};
}

}  // namespace korvelan::url
