// Times one login's key derivation (derive_login_keys: Argon2id, 19456 KiB, 2 passes, 1 lane,
// 64 bytes, with its aligned zero-filled working memory) against argon2id_hash_raw of libargon2
// called directly with the same parameters. Each side runs alternately; the median of each is
// compared. Target: at most 1.05 times the direct call.
#include <argon2.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "auth/kdf.hpp"

using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  constexpr int kRounds = 15;
  const std::string password = "correct horse battery staple";
  std::array<std::uint8_t, 16> salt{};
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i * 7 + 1);

  std::vector<double> ours, direct;
  std::array<std::uint8_t, 64> out{};
  for (int round = 0; round < kRounds + 1; ++round) {
    auto t0 = Clock::now();
    auto keys = korvelan::auth::derive_login_keys(password, std::span<const std::uint8_t, 16>(salt));
    auto t1 = Clock::now();
    int rc = argon2id_hash_raw(korvelan::auth::kArgon2Passes, korvelan::auth::kArgon2MemoryKiB, korvelan::auth::kArgon2Lanes,
                               password.data(), password.size(), salt.data(), salt.size(), out.data(), out.size());
    auto t2 = Clock::now();
    if (!keys || rc != ARGON2_OK) {
      fmt::print("derivation failed\n");
      return 1;
    }
    if (!std::equal(keys->master_key.bytes.begin(), keys->master_key.bytes.end(), out.begin()) ||
        !std::equal(keys->auth_hash.bytes.begin(), keys->auth_hash.bytes.end(), out.begin() + 32)) {
      fmt::print("the two derivations differ\n");
      return 1;
    }
    if (round == 0) continue;  // warm-up
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    direct.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double a = median(ours), b = median(direct);
  fmt::print("login key derivation: {:.2f} ms (median of {})\n", a, kRounds);
  fmt::print("argon2id_hash_raw:    {:.2f} ms (median of {})\n", b, kRounds);
  fmt::print("ratio: {:.3f} (target <= 1.05)\n", a / b);
  return 0;
}
