// The whole-state encoding keeps the bytes of unchanged structs between encodings. Random edit
// sequences over several writers (inserts, overwrites that merge, nested maps removed and
// collected, remote updates applied out of order and twice) check after every step that it
// equals an encoding from nothing, and npm yjs decodes a sample of the states to the same content.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crdt/doc.hpp"
#include "platform/text/base64.hpp"
#include "support/node_peer.hpp"

namespace crdt = korvelan::crdt;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct Writer {
  explicit Writer(std::uint64_t client) : doc(std::make_unique<crdt::Doc>(client)) {
    sub = doc->observe_update_v1([this](std::span<const std::uint8_t> u) { out.emplace_back(u.begin(), u.end()); }).value();
  }
  std::unique_ptr<crdt::Doc> doc;
  crdt::Subscription sub;
  std::vector<Bytes> out;  // updates of its transactions not handed on yet
};

// One transaction of 1 to 4 random map operations on `d`.
void random_edit(crdt::Doc& d, std::mt19937& rng) {
  auto tx = d.transact();
  ASSERT_TRUE(tx.has_value());
  const int ops = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < ops; ++i) {
    auto root = d.get_or_insert_map(rng() % 5 == 0 ? "r" : "m");
    // Nested maps of the root that are alive here.
    std::vector<crdt::MapRef> nested;
    for (const auto& [k, v] : root.entries())
      if (auto m = v.as_map()) nested.push_back(*m);
    const std::string key = "k" + std::to_string(rng() % 6);
    switch (rng() % 7) {
      case 0: case 1:
        root.set_string(*tx, key, "v" + std::to_string(rng() % 1000));
        break;
      case 2:
        root.insert_map(*tx, key).set_string(*tx, "a", "x");
        break;
      case 3: case 4:
        if (!nested.empty()) {
          auto m = nested[rng() % nested.size()];
          if (rng() % 3 == 0)
            m.insert_map(*tx, key).set_number(*tx, "n", static_cast<double>(rng() % 100));
          else
            m.set_string(*tx, key, std::string(1 + rng() % 5, static_cast<char>('a' + rng() % 26)));
        }
        break;
      case 5:
        root.remove(*tx, key);
        break;
      default:
        if (!nested.empty()) nested[rng() % nested.size()].remove(*tx, key);
        break;
    }
  }
}

std::string b64(const Bytes& b) {
  return korvelan::text::base64_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

void expect_same_encodings(const crdt::Doc& d, const std::string& where) {
  auto kept = d.encode_state_as_update();
  auto fresh = d.encode_state_fresh();
  ASSERT_TRUE(kept.has_value() && fresh.has_value());
  ASSERT_EQ(*kept, *fresh) << where;
}

struct Sample {
  Bytes state;
  std::vector<std::string> roots;
  nlohmann::json want;
  bool pending = false;  // structs or deletions still wait for others
};

// Decodes each sampled state with yjs and compares its content with ours.
void check_with_yjs(const std::vector<Sample>& samples, const std::filesystem::path& file) {
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& s : samples) cases.push_back({{"state", b64(s.state)}, {"roots", s.roots}});
  const std::string out = korvelan::test_support::run_node_script("peers/state_json.mjs", cases.dump(), file);
  auto results = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(results.is_array()) << out;
  ASSERT_EQ(results.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(results[i]["json"], samples[i].want) << "sample " << i;
    EXPECT_EQ(results[i]["pending"].get<bool>(), samples[i].pending) << "sample " << i;
  }
}

}  // namespace

TEST(CrdtEncode, KeptClientBytesEqualAFreshEncodingOnRandomEdits) {
  const auto tmp = std::filesystem::temp_directory_path() / ("korvelan-crdt-encode-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  std::vector<Sample> samples;
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    // The document under test also writes; five other writers reach it out of order.
    Writer subject(100);
    std::vector<std::unique_ptr<Writer>> writers;
    for (std::uint64_t c = 1; c <= 5; ++c) writers.push_back(std::make_unique<Writer>(c * 7919));
    std::vector<Bytes> inbox;  // updates on their way to the subject
    for (int step = 0; step < 300; ++step) {
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      const unsigned action = rng() % 10;
      if (action < 3) {
        random_edit(*subject.doc, rng);
        subject.out.clear();
      } else if (action < 6) {
        Writer& w = *writers[rng() % writers.size()];
        random_edit(*w.doc, rng);
        for (auto& u : w.out) inbox.push_back(std::move(u));
        w.out.clear();
      } else if (action < 8 && !inbox.empty()) {
        // A random one of the waiting updates (an older one may depend on it); sometimes it
        // stays for a second delivery.
        std::size_t i = rng() % inbox.size();
        ASSERT_TRUE(subject.doc->apply_update_v1(inbox[i]).has_value()) << where;
        if (rng() % 4 != 0) inbox.erase(inbox.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        // Two writers catch up with each other and with the subject, so that they overwrite
        // and delete each other's items.
        Writer& a = *writers[rng() % writers.size()];
        Writer& b = rng() % 2 ? *writers[rng() % writers.size()] : subject;
        if (&a != &b) {
          ASSERT_TRUE(a.doc->apply_update_v1(b.doc->encode_state_as_update(a.doc->state_vector()).value()).has_value());
          ASSERT_TRUE(b.doc->apply_update_v1(a.doc->encode_state_as_update(b.doc->state_vector()).value()).has_value());
          for (Writer* w : {&a, &b}) {
            if (w != &subject)
              for (auto& u : w->out) inbox.push_back(std::move(u));
            w->out.clear();
          }
          expect_same_encodings(*a.doc, where + " writer");
        }
      }
      expect_same_encodings(*subject.doc, where);
      if (step % 50 == 49)
        samples.push_back({subject.doc->encode_state_as_update().value(), subject.doc->root_names(),
                           nlohmann::json::parse(subject.doc->to_json().dump()), subject.doc->has_pending()});
    }
    // Everything arrives: nothing waits, and every writer's state is the subject's content.
    for (const auto& u : inbox) ASSERT_TRUE(subject.doc->apply_update_v1(u).has_value());
    for (auto& w : writers)
      ASSERT_TRUE(subject.doc->apply_update_v1(w->doc->encode_state_as_update().value()).has_value());
    EXPECT_FALSE(subject.doc->has_pending()) << "seed " << seed;
    expect_same_encodings(*subject.doc, "seed " + std::to_string(seed) + " end");
    auto state = subject.doc->encode_state_as_update().value();
    crdt::Doc copy(5);
    ASSERT_TRUE(copy.apply_update_v1(state).has_value());
    EXPECT_EQ(copy.to_json(), subject.doc->to_json());
    samples.push_back({state, subject.doc->root_names(), nlohmann::json::parse(subject.doc->to_json().dump())});
  }
  check_with_yjs(samples, tmp / "states.json");
  std::filesystem::remove_all(tmp);
}

// A client whose structs change again after an encoding (its newest struct merges with older
// ones, a collected map turns its children into GC structs) re-encodes from the change on, also
// when that lies before bytes kept from earlier encodings.
TEST(CrdtEncode, ChangesBeforeKeptBytesAreEncodedAgain) {
  crdt::Doc d(1);
  auto m = d.get_or_insert_map("m");
  std::vector<crdt::MapRef> maps;
  {
    auto tx = d.transact();
    for (int i = 0; i < 200; ++i) {
      auto n = m.insert_map(*tx, "n" + std::to_string(i));
      for (int j = 0; j < 5; ++j) n.set_string(*tx, "f" + std::to_string(j), "value");
      maps.push_back(n);
    }
  }
  expect_same_encodings(d, "built");
  for (int round = 0; round < 20; ++round) {
    {
      auto tx = d.transact();
      // An early map loses an entry, another early one goes (its children are collected), and a
      // late key is written twice (the first write is deleted and merges with its neighbours).
      maps[static_cast<std::size_t>(round * 3)].remove(*tx, "f1");
      m.remove(*tx, "n" + std::to_string(round * 3 + 1));
      m.set_string(*tx, "late", "a");
      m.set_string(*tx, "late", "b");
    }
    expect_same_encodings(d, "round " + std::to_string(round));
  }
}
