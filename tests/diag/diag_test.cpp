// The pieces of the diagnostics that need no peer: signature checks, version order, the machine
// facts, the beacon's identifier and body, the beacon URL and replacing a file in one step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "commands/updater/updater.hpp"
#include "context/beacon_url.hpp"
#include "context/settings.hpp"
#include "platform/base/replace_file.hpp"
#include "platform/crypto/local_secret.hpp"
#include "platform/crypto/minisign.hpp"
#include "support/files.hpp"
#include "diag/signer.hpp"
#include "telemetry/beacon.hpp"
#include "telemetry/system_facts.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvelan;
using test_support::TestSigner;

// Empties and recreates the folder that per_test_dir gives, then registers it for removal at
// process exit, so each caller starts from an empty directory even after an earlier run left files
// behind.
fs::path scratch_dir() {
  auto dir = test_support::per_test_dir("korvelan-diag-");
  fs::remove_all(dir);
  fs::create_directories(dir);
  test_support::remove_at_exit(dir);
  return dir;
}

// Binary mode keeps the bytes exactly as given, with no newline translation. The temporary stream
// is flushed and closed at the end of this statement, before the path is returned, so callers can
// read the file at once.
fs::path write(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

}  // namespace

TEST(Minisign, SignaturesOfTheKeyOverTheBytesPassAndEveryOtherIsRefused) {
  // Two signers built with seed 1 share a key id but have separately generated keys, so only the
  // signature check can tell them apart; seed 9 gives a different id and trips the key-id check
  // first.
  const TestSigner signer(1);
  const TestSigner stranger(1);  // the same key id, another key
  const TestSigner other_id(9);
  auto key = crypto::parse_minisign_public_key(signer.public_key_file());
  ASSERT_TRUE(key) << key.error();
  const std::string bytes = "\x7f" "ELF the new program";

  // Both the prehashed and the plain signature forms must verify, and a successful check yields
  // the trusted comment text.
  for (bool prehashed : {true, false}) {
    auto ok = crypto::verify_minisign(*key, signer.signature_file(bytes, prehashed), bytes);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, "timestamp:1700000000\tfile:korvelan");
  }
  std::string good = signer.signature_file(bytes);
  std::string crlf;
  // Rewrites every LF as CRLF, so verification must accept signature files with either line
  // ending.
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(crypto::verify_minisign(*key, crlf, bytes));

  // A changed trusted comment breaks the global signature.
  std::string forged = good;
  // 20 is the length of "timestamp:" plus ten digits, so only the trusted comment changes while
  // the global signature still covers the old text.
  forged.replace(forged.find("timestamp:1700000000"), 20, "timestamp:1800000000");

  // Each case gives a label, the signature text, the bytes checked and the prefix the error must
  // start with. In "three lines", rfind starts at size()-2 to skip the final newline, so the
  // substring ends after the third line and drops the global signature.
  struct Case {
    std::string what, signature, bytes, error;
  } cases[] = {
      {"other bytes", good, bytes + "!", "signature verification failed"},
      {"truncated bytes", good, bytes.substr(0, 5), "signature verification failed"},
      {"another key, same id", stranger.signature_file(bytes), bytes, "signature verification failed"},
      {"another key id", other_id.signature_file(bytes), bytes, "signature was made with another key"},
      {"forged trusted comment", forged, bytes, "signature verification failed: trusted comment"},
      {"three lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1), bytes, "invalid signature"},
      {"not a signature", "hello", bytes, "invalid signature"},
      {"empty", "", bytes, "invalid signature"},
  };
  for (const auto& c : cases) {
    auto r = crypto::verify_minisign(*key, c.signature, c.bytes);
    ASSERT_FALSE(r) << c.what;
    // rfind(prefix, 0) == 0 is a starts-with test, so detail may follow the expected text.
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.what << ": " << r.error();
  }

  // Each of these texts is refused as a public key: an empty one, one with a too-short key line,
  // and a single line.
  for (std::string bad : {std::string(""), std::string("untrusted comment: x\nAAAA\n"), std::string("just one line")})
    EXPECT_FALSE(crypto::parse_minisign_public_key(bad)) << bad;
}

TEST(UpdaterVersions, SemanticVersionOrder) {
  // order is 1, 0 or -1 when a is above, equal to or below b, and nullopt when either side is not
  // a full three-part version. The cases cover a leading v, build metadata ignored for ordering, a
  // prerelease below its release, numeric prerelease parts compared as numbers (2 below 10), a
  // numeric part below an alphanumeric one, a shorter prerelease below a longer one, and a leading
  // zero refused.
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  } cases[] = {
      {"0.11.2", "0.11.1", 1},        {"0.11.1", "0.11.1", 0},          {"0.9.9", "0.11.1", -1},
      {"1.0.0", "0.99.99", 1},        {"v0.12.0", "0.11.1", 1},         {"0.11.1+build.7", "0.11.1", 0},
      {"0.12.0-beta.1", "0.12.0", -1}, {"0.12.0-beta.2", "0.12.0-beta.10", -1},
      {"0.12.0-1", "0.12.0-alpha", -1}, {"0.12.0-alpha", "0.12.0-alpha.1", -1},
      {"0.11", "0.11.1", std::nullopt}, {"0.11.x", "0.11.1", std::nullopt}, {"", "0.11.1", std::nullopt},
      {"01.2.3", "1.2.3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::updater::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(SystemFacts, OsDisplayNameForTheBeacon) {
  const auto dir = scratch_dir();
  // The cases expect the first NAME to win, quotes inside a quoted value to be kept, CRLF trimmed,
  // and an unclosed quote still read. Keys match only in capitals at line start, with VERSION_ID
  // used when no name is found. A value that is not valid text falls back to the plain name.
  struct Case {
    std::string os_release;  // "-" = no file
    std::string expected;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=Arch\nNAME=Other\n", "Arch"},
      {"PRETTY_NAME=\"say \"hi\" there\"\r\n", "say \"hi\" there"},
      {"PRETTY_NAME=\"open\n", "open"},
      {" PRETTY_NAME=x\npretty_name=y\nVERSION_ID=12\n", "Linux (unknown 12)"},
      {"-", "Linux"},
      {std::string("PRETTY_NAME=\xff\n"), "Linux"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own file name, so an absent-file case is not masked by the file an
    // earlier case wrote.
    const fs::path os = dir / ("os" + std::to_string(i++));
    if (c.os_release != "-") write(os, c.os_release);
    // The second path is never created, so only the first file can feed the result.
    EXPECT_EQ(telemetry::os_display_name(os, dir / "no-lsb"), c.expected) << c.os_release;
  }
}

TEST(SystemFacts, HardwareInfoFromProcFiles) {
  const auto dir = scratch_dir();
  // Two processor blocks give cpu_cores 2 and the first model name is kept. MemTotal is found
  // after another key, and 16384000 kB / 1024 = 16000 MB.
  const auto cpu = write(dir / "cpuinfo",
                         "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n\n"
                         "processor\t: 1\nmodel name\t: Another Model\n\n");
  const auto mem = write(dir / "meminfo", "MemFree:  100 kB\nMemTotal:       16384000 kB\n");
  auto info = telemetry::read_hardware_info(cpu, mem);
  EXPECT_EQ(telemetry::hardware_info_json(info),
            R"({"cpu":"Intel(R) Xeon(R) CPU @ 2.20GHz","cpu_cores":2,"ram_mb":16000})");

  // A facility that reports nothing: an empty name and two zeros.
  auto none = telemetry::read_hardware_info(dir / "missing", write(dir / "empty", ""));
  EXPECT_EQ(telemetry::hardware_info_json(none), R"({"cpu":"","cpu_cores":0,"ram_mb":0})");

  // This machine's own files give a processor and memory.
  auto real = telemetry::read_hardware_info();
  // With no arguments the running machine's own files are read, so only positive counts can be
  // checked.
  EXPECT_GT(real.cpu_cores, 0u);
  EXPECT_GT(real.ram_bytes, 0u);
}

TEST(TelemetryBeacon, IdentifierIsAHashOfTheFingerprintAndTheBodyIsCompactInOrder) {
  // The id is the SHA-256 of a fixed prefix, a bar and the fingerprint, so it is 64 hex characters
  // and differs from the fingerprint. The body keeps the keys in this order, fixes os, and escapes
  // the quotes of the version.
  const std::string fp = crypto::machine_fingerprint();
  const std::string id = telemetry::telemetry_id(fp);
  EXPECT_EQ(id, crypto::sha256_hex("korvelan-telemetry-id|" + fp));
  EXPECT_NE(id, fp);
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(telemetry::beacon_body("0.11.1", id, "Debian \"12\""),
            R"({"app_version":"0.11.1","machine_id":")" + id + R"(","os":"linux","os_version":"Debian \"12\""})");
}

TEST(BeaconUrl, OwnVariableThenTheEnvironmentName) {
  // A beacon variable with content after trimming wins. A blank one falls through to the
  // environment name, where "local" gives a local port and trimmed "dev" gives the dev URL.
  // Anything else, including "Dev" or no variable, gives the production URL.
  struct Case {
    const char* beacon;  // KORVELAN_BEACON_URL
    const char* env;     // KORVELAN_ENV
    std::string url;
  } cases[] = {
      {"  http://127.0.0.1:9/  ", "dev", "http://127.0.0.1:9/"},
      {" \t ", "local", "http://localhost:8081"},
      {nullptr, " dev ", std::string(context::settings::kBeaconUrlDev)},
      {nullptr, "Dev", std::string(context::settings::kBeaconUrlProd)},
      {nullptr, nullptr, std::string(context::settings::kBeaconUrlProd)},
  };
  for (const auto& c : cases) {
    // The process environment is changed in place, so every case sets or clears both variables
    // rather than inheriting the previous case's.
    c.beacon ? setenv("KORVELAN_BEACON_URL", c.beacon, 1) : unsetenv("KORVELAN_BEACON_URL");
    c.env ? setenv("KORVELAN_ENV", c.env, 1) : unsetenv("KORVELAN_ENV");
    EXPECT_EQ(context::resolve_beacon_url(), c.url) << (c.beacon ? c.beacon : "-") << " " << (c.env ? c.env : "-");
  }
  // Cleared afterwards so later tests in this process see neither variable.
  unsetenv("KORVELAN_BEACON_URL");
  unsetenv("KORVELAN_ENV");
}

TEST(ReplaceFile, NewBytesTakeThePlaceWithTheModeAndNothingIsLeftBeside) {
  const auto dir = scratch_dir();
  const auto program = write(dir / "korvelan", "old program");
  ::chmod(program.c_str(), 0751);
  ASSERT_TRUE(replace_file_atomically(program, "new program"));
  EXPECT_EQ(test_support::read_file(program), "new program");
  struct stat st{};
  ::stat(program.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  // Only the target remains in the folder, so no temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // A missing target and a directory are refused rather than created or replaced.
  auto missing = replace_file_atomically(dir / "nothing", "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
  auto folder = replace_file_atomically(dir, "x");
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().find("is not a regular file"), std::string::npos) << folder.error();
}

TEST(ReplaceFile, FolderThatTakesNoNewFileFailsAndKeepsTheFile) {
  // Not even root can create a file in /proc.
  auto proc = replace_file_atomically("/proc/version", "x");
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().rfind("cannot write beside /proc/version: ", 0), 0u) << proc.error();

  // Root ignores the folder's mode bits, so the read-only folder case only holds for other users.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  const auto dir = scratch_dir() / "ro";
  fs::create_directories(dir);
  const auto program = write(dir / "korvelan", "old program");
  ::chmod(dir.c_str(), 0555);
  auto r = replace_file_atomically(program, "new program");
  ::chmod(dir.c_str(), 0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the folder " + dir.string() + " is not writable: Permission denied (os error 13)");
  // A failed replace leaves the old content and adds no file beside it.
  EXPECT_EQ(test_support::read_file(program), "old program");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}
