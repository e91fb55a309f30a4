/*
 * Expands "{{name}}" references in text and produces the values behind the "$" names.
 * interpolate_str scans left to right and looks each trimmed name up in the caller's map first.
 * Only when the map has no entry does it fall back to dynamic_value, which appends a UUID, a
 * timestamp or random text. random_int and random_alphanumeric draw 32-bit words from a per-thread
 * buffered generator, so threads never share generator state.
 */
#include "core/src/interpolate/interpolate.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <ctime>

#include "platform/text/ids.hpp"
#include "platform/text/utf8.hpp"

namespace korvelan::interpolate {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Per-thread cryptographically strong generator: 32-bit words handed out from a buffer that is
// refilled from OpenSSL's generator (seeded by the operating system).
class ThreadRandom {
 public:
  // The buffer starts exhausted because pos_ equals its size, so the first call fills all 64 words
  // (256 bytes) before handing one out, and later refills come every 64 draws.
  std::uint32_t next() {
    if (pos_ == buf_.size()) {
      text::random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf_.data()), buf_.size() * 4));
      pos_ = 0;
    }
    return buf_[pos_++];
  }

 private:
  std::array<std::uint32_t, 64> buf_{};
  std::size_t pos_ = buf_.size();
};

ThreadRandom& thread_random() {
  thread_local ThreadRandom r;
  return r;
}

// Appends the value for a known dynamic name and returns true. For any other name it leaves out
// untouched and returns false, so the caller can write the reference back.
bool dynamic_value(std::string_view name, std::string& out) {
  if (name == "$uuid" || name == "$guid") {
    out += text::uuid_v4();
  } else if (name == "$timestamp") {
    out += unix_timestamp(std::chrono::system_clock::now());
  } else if (name == "$isoTimestamp") {
    out += iso_timestamp(std::chrono::system_clock::now());
  } else if (name == "$randomInt") {
    out += std::to_string(random_int());
  } else if (name == "$randomString" || name == "$randomAlphaNumeric") {
    out += random_alphanumeric();
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::uint32_t random_int() {
  for (;;) {
    // The high 32 bits of a draw times 1000000 fall in 0..999999: a draw of 2^31 gives 500000 *
    // 2^32, so its low word is 0 and the result is 500000. A draw whose low word reaches
    // 4096000000 is redrawn.
    const std::uint64_t m = static_cast<std::uint64_t>(thread_random().next()) * 1000000ULL;
    if (static_cast<std::uint32_t>(m) < 4096000000U) return static_cast<std::uint32_t>(m >> 32);
  }
}

std::string random_alphanumeric() {
  std::string out;
  out.reserve(16);
  while (out.size() < 16) {
    const std::uint32_t x = thread_random().next();
    if (x >= 4160749568U) continue;  // 62 * 2^26: keeps the draw uniform
    // The top 6 bits index the alphabet, so any draw from 5 * 2^26 up to 6 * 2^26 picks 'F'.
    out.push_back(kAlphabet[x >> 26]);
  }
  return out;
}

std::string unix_timestamp(std::chrono::system_clock::time_point when) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  return secs < 0 ? std::string("0") : std::to_string(secs);
}

std::string iso_timestamp(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch()).count();
  // Splits the floored milliseconds into seconds and a 0..999 remainder. For -1 ms, ms % 1000 is
  // -1, so it becomes 999 ms of second -1 and prints 1969-12-31T23:59:59.999Z.
  long long secs = ms / 1000;
  long long milli = ms % 1000;
  if (milli < 0) {
    milli += 1000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
}

std::string interpolate_str(std::string_view text, const VariableMap& variables) {
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  for (;;) {
    const auto open = rest.find("{{");
    if (open == std::string_view::npos) {
      out += rest;
      return out;
    }
    out += rest.substr(0, open);
    rest.remove_prefix(open + 2);
    const auto close = rest.find("}}");
    if (close == std::string_view::npos) {
      // No closing braces: the "{{" is literal, and a later "{{" may still open a reference.
      out += "{{";
      continue;
    }
    const std::string_view inner = rest.substr(0, close);
    // The trimmed name is used only for lookup; an unknown reference is written back with its
    // untrimmed inner text. Trace: "{{a}} {{b" with a = "1" gives "1 {{b".
    const std::string name(text::trim(inner));
    if (const auto it = variables.find(name); it != variables.end()) {
      out += it->second;
    } else if (!dynamic_value(name, out)) {
      out += "{{";
      out += inner;
      out += "}}";
    }
    rest.remove_prefix(close + 2);
  }
}

}  // namespace korvelan::interpolate
