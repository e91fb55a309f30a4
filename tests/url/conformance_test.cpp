// Runs every entry of the web-platform-tests URL data through korvelan-url and compares the
// parse result and every component with the entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <string>

#include <nlohmann/json.hpp>

#include "support/files.hpp"

namespace {

using korvelan::test_support::read_file;

using nlohmann::json;

// Reads four hex digits starting at `at`, or -1 if the text is too short or a digit is not hex.
// For example, "00ff" gives 255.
int hex4(const std::string& s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The data holds unpaired surrogate escapes, which a browser turns into U+FFFD before parsing
// (and which nlohmann refuses): replace them the same way.
std::string replace_lone_surrogates(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      int v = text[i + 1] == 'u' ? hex4(text, i + 2) : -1;
      if (v >= 0xD800 && v <= 0xDBFF) {
        int lo = (i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u')
                     ? hex4(text, i + 8)
                     : -1;
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          // The pair is two 6-character escapes, 12 in all. i moves 11 here and the loop adds 1.
          out.append(text, i, 12);
          i += 11;
        } else {
          // A high surrogate with no low partner is replaced, skipping its 6 characters.
          out += "\\ufffd";
          i += 5;
        }
        continue;
      }
      // A low surrogate not preceded by a high one is replaced the same way.
      if (v >= 0xDC00 && v <= 0xDFFF) {
        out += "\\ufffd";
        i += 5;
        continue;
      }
      out.append(text, i, 2);
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

TEST(UrlConformance, EveryEntryOfTheWebPlatformTestsDataMatches) {
  const auto fixture = std::filesystem::path(KORVELAN_FIXTURES) / "url" / "urltestdata.json";
  json data = json::parse(replace_lone_surrogates(read_file(fixture)));
  std::vector<json> entries;
  // Only objects are test entries; any other value in the array is skipped.
  for (auto& e : data)
    if (e.is_object()) entries.push_back(e);
  // Guards against an empty or cut-short fixture passing with no checks.
  ASSERT_GT(entries.size(), 500u);

  const korvelan::test_support::TempDir tmp("korvelan-url-conformance-");
  const auto& dir = tmp.path();
  {
    std::ofstream in(dir / "in.jsonl", std::ios::binary);
    // One JSON line per entry. Indexing a missing base on the copied entry yields null.
    for (const auto& e : entries) in << json{{"input", e["input"]}, {"base", e["base"]}}.dump() << '\n';
  }
  const std::string tool = std::string(KORVELAN_BINARY_DIR) + "/korvelan-url";
  const std::string cmd = "'" + tool + "' < '" + (dir / "in.jsonl").string() + "' > '" +
                          (dir / "out.jsonl").string() + "'";
  // Runs the tool through the shell with quoted paths. A non-zero status fails before any line is
  // read.
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  std::ifstream out(dir / "out.jsonl", std::ios::binary);
  std::string line;
  std::size_t i = 0, mismatches = 0;
  static const char* const kFields[] = {"href", "protocol", "username", "password", "host",
                                        "hostname", "port", "pathname", "search", "hash"};
  // Answers are matched to entries by line order. The loop stops at the shorter of the two, and
  // the check below catches missing lines.
  while (std::getline(out, line) && i < entries.size()) {
    const json& e = entries[i++];
    json got = json::parse(line);
    const std::string where = e["input"].dump() + " against " + e["base"].dump();
    // Entries marked as failures only need ok to be false; their components are not compared.
    if (e.value("failure", false)) {
      if (got["ok"] != false) {
        ++mismatches;
        ADD_FAILURE() << where << " parsed as " << got["href"] << " but must fail";
      }
      continue;
    }
    if (got["ok"] != true) {
      ++mismatches;
      ADD_FAILURE() << where << " failed with " << got["error"];
      continue;
    }
    for (const char* f : kFields) {
      // Components are compared as JSON values, so a missing field shows as null on that side.
      if (got[f] != e[f]) {
        ++mismatches;
        ADD_FAILURE() << where << ": " << f << " is " << got[f] << ", expected " << e[f];
      }
    }
  }
  EXPECT_EQ(i, entries.size()) << "the tool answered fewer lines than it was given";
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
