#include "telemetry/redact.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "platform/text/utf8.hpp"

namespace korvelan::telemetry {
namespace {

struct Pass {
  const char* pattern;
  const char* replacement;
};

// Applied in this order; each pass sees the output of the one before.
constexpr std::array<Pass, 9> kPasses = {{
    {R"((?i)(authorization\s*[:=]\s*)[^\r\n]+)", "$1[REDACTED]"},
    {R"((?i)((?:set-)?cookie\s*[:=]\s*)[^\r\n]+)", "$1[REDACTED]"},
    {R"((://[^:/@\s]+):([^@\s]+)@)", "$1:[REDACTED]@"},
    // The log writes a control character as "\n" or "\u001b": a token right after one still
    // starts a word.
    {R"((?:\b|(?<=\\[nrt]|\\u00[0-9a-f]{2}))(eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})\b)",
     "[REDACTED-JWT]"},
    {R"(/home/[^/\s]+/)", "<redacted>"},
    {R"([A-Z]:/Users/[^/\s]+/)", "<redacted>"},
    {R"(/Users/[^/\s]+/)", "<redacted>"},
    {R"([A-Z]:\\Users\\[^\\\s]+\\)", "<redacted>"},
    {R"([\w.+-]+@[\w-]+\.[\w.-]+)", "<redacted>"},
}};

// Compiled once per process and shared read-only; a pattern the engine refuses stays null and
// its pass is skipped.
struct Compiled {
  std::vector<pcre2_code*> codes;
  Compiled() {
    for (const auto& p : kPasses) {
      int err = 0;
      PCRE2_SIZE offset = 0;
      codes.push_back(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.pattern), PCRE2_ZERO_TERMINATED,
                                    PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &err, &offset, nullptr));
    }
  }
  ~Compiled() {
    for (auto* c : codes) pcre2_code_free(c);
  }
};

const std::vector<pcre2_code*>& compiled() {
  static const Compiled table;
  return table.codes;
}

std::optional<std::string> substitute(const pcre2_code* code, const std::string& subject, const char* replacement) {
  std::string out(subject.size() + 256, '\0');
  const uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK;
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE out_len = out.size();
    const int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options,
                                    nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(replacement), PCRE2_ZERO_TERMINATED,
                                    reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
    if (rc >= 0) {
      out.resize(out_len);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) break;
    out.assign(out_len + 1, '\0');  // out_len now holds the length needed
  }
  return std::nullopt;
}

}  // namespace

std::string redact_string(std::string_view text) {
  std::string current(text);
  const auto& codes = compiled();
  for (std::size_t i = 0; i < kPasses.size(); ++i) {
    if (!codes[i]) continue;
    auto next = substitute(codes[i], current, kPasses[i].replacement);
    // A pass that fails while running (a match limit, say) could leave a secret in place: nothing
    // of the text is returned then.
    if (!next) return "";
    current = std::move(*next);
  }
  return current;
}

std::string redact_text(const std::optional<std::filesystem::path>& path) {
  if (!path) return "";
  std::ifstream in(*path, std::ios::binary);
  if (!in) return "";
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::is_valid_utf8(content)) return "";
  return redact_string(content);
}

}  // namespace korvelan::telemetry
