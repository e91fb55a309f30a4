// Bounded mutation fuzzer: reads every file of a seed corpus, then feeds the target `runs`
// mutated inputs drawn with a fixed seed, so a failing run is reproducible.
//   usage: <harness> <corpus-dir> <runs>
// The target is `int fuzz_one(const std::uint8_t*, std::size_t)` defined by the harness source.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Loads every regular file in the corpus folder as a seed, or one empty seed when there are none.
// It runs each seed through fuzz_one unmutated, then for each run copies a seed, mutates it and
// runs the result. One Rng, started from the same fixed state each time, drives both the seed
// choice and every mutation step. The return value of fuzz_one is ignored.
int fuzz_one(const std::uint8_t* data, std::size_t size);

namespace {

struct Rng {
  std::uint64_t s = 0x9e3779b97f4a7c15ull;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Returns 0 when n is 0, so callers never take a modulo by zero; below(7) gives 0 to 6.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

const char* const kTokens[] = {"{", "}", "[", "]", "\"", ":", ",", "\\u0000", "\\ud800", "null",
                               "1e999", "-0", "%", "%2", "//", "@", "[::", "\xff", "\xc3", "\x00"};

void mutate(std::vector<std::uint8_t>& buf, const std::vector<std::vector<std::uint8_t>>& corpus,
            Rng& rng) {
  // From 1 to 6 steps.
  int steps = 1 + static_cast<int>(rng.below(6));
  for (int i = 0; i < steps; ++i) {
    switch (rng.below(7)) {
      case 0:  // flip a bit
        if (!buf.empty()) buf[rng.below(buf.size())] ^= static_cast<std::uint8_t>(1u << rng.below(8));
        break;
      case 1:  // random byte
        if (!buf.empty()) buf[rng.below(buf.size())] = static_cast<std::uint8_t>(rng.next());
        break;
      case 2:  // erase a run
        if (!buf.empty()) {
          std::size_t at = rng.below(buf.size());
          // The run stays inside the buffer: with size 10 and at 7, below(3) gives n from 1 to 3.
          std::size_t n = 1 + rng.below(std::min<std::size_t>(16, buf.size() - at));
          buf.erase(buf.begin() + static_cast<long>(at), buf.begin() + static_cast<long>(at + n));
        }
        break;
      case 3: {  // insert a token
        const char* t = kTokens[rng.below(std::size(kTokens))];
        // The last token is an empty C string, so its zero byte is built explicitly.
        std::string tok = t[0] ? std::string(t) : std::string(1, '\0');
        // The + 1 allows inserting at the end, which also works on an empty buffer.
        std::size_t at = rng.below(buf.size() + 1);
        buf.insert(buf.begin() + static_cast<long>(at), tok.begin(), tok.end());
        break;
      }
      case 4: {  // duplicate a run
        if (buf.empty()) break;
        std::size_t at = rng.below(buf.size());
        std::size_t n = 1 + rng.below(std::min<std::size_t>(64, buf.size() - at));
        std::vector<std::uint8_t> run(buf.begin() + static_cast<long>(at),
                                      buf.begin() + static_cast<long>(at + n));
        std::size_t to = rng.below(buf.size() + 1);
        buf.insert(buf.begin() + static_cast<long>(to), run.begin(), run.end());
        break;
      }
      case 5: {  // splice with another seed
        // This is never empty, because main adds an empty seed when no files were read.
        const auto& other = corpus[rng.below(corpus.size())];
        if (other.empty()) break;
        std::size_t cut = rng.below(buf.size() + 1);
        std::size_t from = rng.below(other.size());
        buf.resize(cut);
        buf.insert(buf.end(), other.begin() + static_cast<long>(from), other.end());
        break;
      }
      default:  // truncate
        // This always removes at least the last byte.
        if (!buf.empty()) buf.resize(rng.below(buf.size()));
        break;
    }
  }
  // Each input is capped at 65536 bytes.
  if (buf.size() > (1u << 16)) buf.resize(1u << 16);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <corpus-dir> <runs>\n", argv[0]);
    return 2;
  }
  std::vector<std::vector<std::uint8_t>> corpus;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Keeps corpus non-empty for the seed draw and for splicing.
  if (corpus.empty()) corpus.emplace_back();
  // Text that is not a number gives 0 runs, so only the seeds are tried.
  long runs = std::strtol(argv[2], nullptr, 10);
  for (const auto& seed : corpus) fuzz_one(seed.data(), seed.size());
  Rng rng;
  for (long i = 0; i < runs; ++i) {
    // A copy, so the seeds themselves never change.
    std::vector<std::uint8_t> buf = corpus[rng.below(corpus.size())];
    mutate(buf, corpus, rng);
    fuzz_one(buf.data(), buf.size());
  }
  std::printf("fuzz: %zu seeds, %ld runs, no crash\n", corpus.size(), runs);
  return 0;
}
