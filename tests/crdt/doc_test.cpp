// Document behaviour that the interop suite does not reach from outside.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "platform/crdt/doc.hpp"
#include "platform/crdt/lib0.hpp"

namespace crdt = korvelan::crdt;

namespace {

// Encodes the whole document as one update; .value() throws if the encoder refuses, for example
// while a write transaction is still open, so call it only between transactions.
std::vector<std::uint8_t> state_of(const crdt::Doc& d) { return d.encode_state_as_update().value(); }

}  // namespace

// While the first transaction handle is alive, a second transact, a new observer and a whole-state
// encoding are all refused, and the second transact reports kTransactionRefused.
TEST(CrdtDoc, OneWriteTransactionAtATime) {
  crdt::Doc doc(1);
  auto first = doc.transact();
  ASSERT_TRUE(first.has_value());
  auto second = doc.transact();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), crdt::kTransactionRefused);
  EXPECT_FALSE(doc.observe_update_v1([](auto) {}).has_value());
  EXPECT_FALSE(doc.encode_state_as_update().has_value());
  // Ending the first transaction explicitly is what lets the next transact succeed.
  first->commit();
  EXPECT_TRUE(doc.transact().has_value());
}

TEST(CrdtDoc, ObserverSeesEachChangingTransactionUntilUnsubscribed) {
  crdt::Doc doc(1);
  std::vector<std::vector<std::uint8_t>> seen;
  auto sub = doc.observe_update_v1([&](std::span<const std::uint8_t> u) { seen.emplace_back(u.begin(), u.end()); });
  ASSERT_TRUE(sub.has_value());
  auto m = doc.get_or_insert_map("m");
  { auto tx = doc.transact(); m.set_string(*tx, "k", "v"); }
  { auto tx = doc.transact(); m.remove(*tx, "absent"); }
  { auto tx = doc.transact(); m.remove(*tx, "k"); }
  // Only two of the three transactions changed something: removing the key "absent" produces no
  // update, so the observer is not called for it.
  ASSERT_EQ(seen.size(), 2u);
  // The updates rebuild the same document elsewhere.
  crdt::Doc other(2);
  // Replaying both captured updates in order on a document with another client id reproduces the
  // same content.
  for (const auto& u : seen) ASSERT_TRUE(other.apply_update_v1(u).has_value());
  EXPECT_EQ(other.to_json(), doc.to_json());
  // Resetting the subscription stops delivery, so the next write adds nothing to seen.
  sub->reset();
  { auto tx = doc.transact(); m.set_string(*tx, "k", "w"); }
  EXPECT_EQ(seen.size(), 2u);
}

TEST(CrdtDoc, DeletedNestedMapIsCollectedAndHandlesStayUsable) {
  crdt::Doc doc(1);
  auto root = doc.get_or_insert_map("r");
  crdt::MapRef nested = [&] {
    auto tx = doc.transact();
    auto n = root.insert_map(*tx, "n");
    for (int i = 0; i < 50; ++i) n.set_string(*tx, "k" + std::to_string(i), std::string(100, 'x'));
    return n;
  }();
  // The nested map holds 50 entries of 100 bytes each, about 5000 bytes of content, so the state
  // size is taken before removing it.
  auto before = state_of(doc).size();
  { auto tx = doc.transact(); root.remove(*tx, "n"); }
  EXPECT_TRUE(nested.deleted());
  EXPECT_EQ(nested.size(), 0u);
  // Falling below a tenth of the earlier size shows that the removed map's children were
  // collected, not just marked deleted.
  EXPECT_LT(state_of(doc).size(), before / 10);
  // A write into the deleted map is itself deleted, and peers agree.
  { auto tx = doc.transact(); nested.set_string(*tx, "late", "x"); }
  EXPECT_FALSE(nested.contains("late"));
  crdt::Doc peer(2);
  ASSERT_TRUE(peer.apply_update_v1(state_of(doc)).has_value());
  EXPECT_EQ(peer.to_json(), doc.to_json());
  // The peer rebuilt from the full state also sees the root map r as empty, with neither n nor the
  // late write.
  EXPECT_EQ(peer.root_map("r")->size(), 0u);
}

// Each update names the root entries it changed, however deep the change; the same on a peer
// that applied it.
TEST(CrdtDoc, TouchedEntriesNameTheRootEntriesOfAnUpdate) {
  crdt::Doc doc(1);
  crdt::Doc peer(2);
  std::vector<std::uint8_t> last;
  auto sub = doc.observe_update_v1([&](std::span<const std::uint8_t> u) { last.assign(u.begin(), u.end()); });
  ASSERT_TRUE(sub.has_value());
  using Roots = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;
  // Reads the roots touched by the most recent update and requires the answer to be complete; the
  // same bytes are checked on doc and on peer.
  auto touched = [&](const crdt::Doc& d) {
    auto t = d.touched_entries(last);
    EXPECT_TRUE(t.has_value());
    EXPECT_TRUE(t->complete);
    return t->roots;
  };
  auto requests = doc.get_or_insert_map("requests");
  auto vars = doc.get_or_insert_map("env_vars");
  auto edit = [&](auto&& change) {
    {
      auto tx = doc.transact();
      change(*tx);
    }
    // Each edit is a single transaction, so last holds exactly its update, which the peer applies
    // before touched is asked on either side.
    ASSERT_TRUE(peer.apply_update_v1(last).has_value());
  };
  edit([&](crdt::Transaction& tx) {
    for (const char* id : {"r1", "r2"}) {
      auto r = requests.insert_map(tx, id);
      r.set_string(tx, "name", id);
      r.insert_map(tx, "headers").insert_map(tx, "h1").set_string(tx, "key", "a");
    }
    vars.insert_map(tx, "v1").set_string(tx, "key", "k");
  });
  // Two requests with nested headers and one variable in one transaction name r1 and r2 under
  // requests and v1 under env_vars.
  EXPECT_EQ(touched(doc), (Roots{{"requests", {"r1", "r2"}}, {"env_vars", {"v1"}}}));
  EXPECT_EQ(touched(peer), touched(doc));
  // A header two maps down, and the removal of a whole request with its nested maps.
  edit([&](crdt::Transaction& tx) {
    requests.get("r1")->as_map()->get("headers")->as_map()->get("h1")->as_map()->set_string(tx, "key", "b");
    requests.remove(tx, "r2");
  });
  // The change to h1, three maps below r1, is reported as r1, and the removal of r2 with its
  // nested maps is reported as r2.
  EXPECT_EQ(touched(doc), (Roots{{"requests", {"r1", "r2"}}}));
  EXPECT_EQ(touched(peer), touched(doc));
  edit([&](crdt::Transaction& tx) { vars.remove(tx, "v1"); });
  EXPECT_EQ(touched(doc), (Roots{{"env_vars", {"v1"}}}));
  // A single byte that does not decode as an update makes touched_entries fail rather than return
  // an empty result.
  EXPECT_FALSE(doc.touched_entries(std::vector<std::uint8_t>{0xff}).has_value());
}

TEST(CrdtDoc, RootLookupDoesNotCreate) {
  crdt::Doc doc(1);
  // Looking up a root that was never created returns nothing and does not create it.
  EXPECT_FALSE(doc.root_map("x").has_value());
  doc.get_or_insert_map("x");
  EXPECT_TRUE(doc.root_map("x").has_value());
  // An empty document's state is two zero bytes.
  EXPECT_EQ(state_of(doc), (std::vector<std::uint8_t>{0, 0}));
  // A root named by an integrated item exists on the receiving side.
  crdt::Doc src(2);
  { auto tx = src.transact(); src.get_or_insert_map("y").set_number(*tx, "n", 1); }
  ASSERT_TRUE(doc.apply_update_v1(state_of(src)).has_value());
  // Applying the update from src creates the root y here, although this document never called
  // get_or_insert_map for it.
  EXPECT_TRUE(doc.root_map("y").has_value());
}

TEST(CrdtDoc, NumberRuleAndReading) {
  // 9007199254740991 is 2^53-1, the largest value that stays a number, in both signs; 2^53 becomes
  // a bigint.
  EXPECT_TRUE(crdt::integer_value(9007199254740991).is_number());
  EXPECT_TRUE(crdt::integer_value(-9007199254740991).is_number());
  EXPECT_TRUE(crdt::integer_value(9007199254740992).is_bigint());
  struct Case {
    crdt::Any in;
    std::int64_t out;
  } cases[] = {
      {crdt::Any::number(3.9), 3},         {crdt::Any::number(-3.9), -3},
      {crdt::Any::number(NAN), 0},         {crdt::Any::number(1e300), INT64_MAX},
      {crdt::Any::number(-1e300), INT64_MIN}, {crdt::Any::bigint(-7), -7},
  };
  // integer_of truncates toward zero (3.9 gives 3, -3.9 gives -3), maps NaN to 0 and clamps values
  // out of range to INT64_MAX or INT64_MIN; a bigint is read as is.
  for (const auto& c : cases) EXPECT_EQ(crdt::integer_of(c.in), c.out);
  // A string is not read as an integer, even one holding digits.
  EXPECT_FALSE(crdt::integer_of(crdt::Any::string("3")).has_value());
}

TEST(CrdtDoc, HostileInputsAreErrors) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"count larger than input", {0xff, 0x01}},
      {"varint past 2^53", {1, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
      {"zero-length GC", {1, 1, 1, 0, 0, 0}},
      {"unknown content ref", {1, 1, 1, 0, 0x0b}},
      {"unknown type ref", {1, 1, 1, 0, 0x07, 1, 1, 'm', 9}},
      {"invalid UTF-8 key", {1, 1, 1, 0, 0x28, 1, 1, 0xff, 1, 'k', 0x08, 1, 0x7e, 0}},
  };
  for (const auto& c : cases) {
    auto u = crdt::Update::decode_v1(c.bytes);
    // Each byte sequence must fail to decode; its label names the failing case in the test output.
    EXPECT_FALSE(u.has_value()) << c.what;
  }
  // Deeply nested values are refused rather than recursed into.
  std::vector<std::uint8_t> deep{1, 1, 1, 0, 0x28, 1, 1, 'm', 1, 'k', 0x08, 1};
  // Repeats a two-byte pair 100000 times between the prefix and two final bytes, building the
  // nesting that the decoder must refuse.
  for (int i = 0; i < 100000; ++i) {
    deep.push_back(117);
    deep.push_back(1);
  }
  deep.push_back(126);
  deep.push_back(0);
  EXPECT_FALSE(crdt::Update::decode_v1(deep).has_value());
  // The same for a JSON content (ref 2) holding deeply nested brackets.
  auto json_update = [](int depth) {
    crdt::Writer w;
    for (int b : {1, 1, 1, 0, 0x02, 1}) w.u8(static_cast<std::uint8_t>(b));
    w.var_string("m");
    w.var_uint(1);
    w.var_string(std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'));
    w.u8(0);
    return w.take();
  };
  EXPECT_TRUE(crdt::Update::decode_v1(json_update(10)).has_value());
  // Depth 10 decodes and depth 100000 is refused, so the nesting limit lies between them.
  EXPECT_FALSE(crdt::Update::decode_v1(json_update(100000)).has_value());
}

TEST(CrdtDoc, RemoteWritesUnderOurClientIdChangeIt) {
  // a and b deliberately share client id 77.
  crdt::Doc a(77), b(77);
  // Two structs under the shared id: the second one lies past what b has written itself.
  { auto tx = a.transact(); a.get_or_insert_map("m").set_string(*tx, "k", "from a"); }
  { auto tx = a.transact(); a.get_or_insert_map("m").set_string(*tx, "k2", "from a"); }
  // A local write next to an applied update of another client keeps the id.
  crdt::Doc c(5);
  { auto tx = c.transact(); c.get_or_insert_map("m").set_string(*tx, "x", "1"); }
  {
    auto tx = b.transact();
    b.get_or_insert_map("m").set_string(*tx, "own", "1");
    // Applying c's state inside b's own open transaction brings in structs of client 5 only, so b
    // keeps id 77.
    ASSERT_TRUE(tx->apply_update(crdt::Update::decode_v1(state_of(c)).value()).has_value());
  }
  EXPECT_EQ(b.client_id(), 77u);
  // An update that carries structs under our id makes us pick a new one.
  ASSERT_TRUE(b.apply_update_v1(state_of(a)).has_value());
  // a's state holds structs under id 77 that b did not write, so after applying it b no longer
  // uses 77.
  EXPECT_NE(b.client_id(), 77u);
  { auto tx = b.transact(); b.get_or_insert_map("m").set_string(*tx, "after", "ok"); }
  crdt::Doc check(9);
  ASSERT_TRUE(check.apply_update_v1(state_of(b)).has_value());
  // A third document built from b's state agrees with b, so the write made after the id change
  // does not collide with a's structs.
  EXPECT_EQ(check.to_json(), b.to_json());
}

TEST(CrdtDoc, DiffAgainstAStateVectorBringsAPeerUpToDate) {
  crdt::Doc a(10), b(20);
  auto write = [](crdt::Doc& d, const std::string& k, const std::string& v) {
    auto tx = d.transact();
    d.get_or_insert_map("m").set_string(*tx, k, v);
  };
  write(a, "x", "1");
  ASSERT_TRUE(b.apply_update_v1(state_of(a)).has_value());
  write(a, "x", "2");
  write(a, "y", "3");
  write(b, "z", "4");
  // The diff against b's state vector leaves out what b already holds, so it is smaller than a's
  // full state.
  auto diff = a.encode_state_as_update(b.state_vector()).value();
  EXPECT_LT(diff.size(), state_of(a).size());
  ASSERT_TRUE(b.apply_update_v1(diff).has_value());
  ASSERT_TRUE(a.apply_update_v1(b.encode_state_as_update(a.state_vector()).value()).has_value());
  EXPECT_EQ(a.to_json(), b.to_json());
  EXPECT_EQ(a.state_vector(), b.state_vector());
  // A state vector survives encoding and decoding unchanged.
  EXPECT_EQ(crdt::decode_state_vector(crdt::encode_state_vector(a.state_vector())).value(), a.state_vector());
  // Nothing missing: the diff carries no structs.
  auto none = a.encode_state_as_update(b.state_vector()).value();
  crdt::Doc c(30);
  ASSERT_TRUE(c.apply_update_v1(none).has_value());
  // After both sides are in sync the diff carries no structs, so an empty document that applies it
  // still has an empty state vector.
  EXPECT_TRUE(c.state_vector().empty());
}

TEST(CrdtDoc, UpdatesOfSeveralClientsSettleInAnyOrder) {
  // Three writers that build on each other: nested maps written into by other clients,
  // overwrites and deletions of other clients' items, a removed map with children of all three.
  std::vector<std::vector<std::uint8_t>> log;
  crdt::Doc a(1), b(2), c(3);
  std::vector<crdt::Doc*> docs{&a, &b, &c};
  // The subscriptions are kept in subs; without them the observers would stop and log would miss
  // updates.
  std::vector<crdt::Subscription> subs;
  for (auto* d : docs)
    subs.push_back(d->observe_update_v1([&](std::span<const std::uint8_t> u) { log.emplace_back(u.begin(), u.end()); }).value());
  // Every ordered pair of documents exchanges a diff against the receiver's state vector, six
  // transfers in all.
  auto sync = [&] {
    for (auto* from : docs)
      for (auto* to : docs)
        if (from != to) {
          ASSERT_TRUE(to->apply_update_v1(from->encode_state_as_update(to->state_vector()).value()).has_value());
        }
  };
  auto edit = [](crdt::Doc& d, auto&& f) {
    auto tx = d.transact();
    f(*tx, d.get_or_insert_map("m"));
  };
  edit(a, [](auto& tx, auto m) { m.insert_map(tx, "n").set_string(tx, "x", "1"); });
  edit(a, [](auto& tx, auto m) { m.set_string(tx, "k", "a"); });
  sync();
  edit(b, [](auto& tx, auto m) { m.get("n")->as_map()->set_string(tx, "y", "2"); m.set_string(tx, "k", "b"); });
  edit(c, [](auto& tx, auto m) { m.get("n")->as_map()->set_string(tx, "x", "3"); });
  sync();
  edit(a, [](auto& tx, auto m) { m.set_string(tx, "k", "a2"); m.insert_map(tx, "p").set_number(tx, "v", 1); });
  edit(c, [](auto& tx, auto m) { m.get("n")->as_map()->insert_map(tx, "deep").set_string(tx, "z", "c"); });
  sync();
  edit(b, [](auto& tx, auto m) { m.remove(tx, "n"); m.get("p")->as_map()->set_number(tx, "v", 2); });
  // Five separate transactions on c overwrite count with 0 through 4.
  for (int i = 0; i < 5; ++i) edit(c, [&](auto& tx, auto m) { m.set_number(tx, "count", i); });
  sync();
  auto expected_json = a.to_json();
  ASSERT_EQ(b.to_json(), expected_json);
  crdt::Doc in_order(9);
  // Replaying log in order on a fresh document must give the same content as the synced writers.
  for (const auto& u : log) ASSERT_TRUE(in_order.apply_update_v1(u).has_value());
  ASSERT_EQ(in_order.to_json(), expected_json);
  auto expected_state = state_of(in_order);

  // For each of 40 seeds about a quarter of the updates are added a second time and the list is
  // shuffled; every order must settle with nothing pending, the same content and the same state
  // bytes as the in-order replay.
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    auto order = log;
    // Some updates arrive twice.
    for (std::size_t i = 0; i < log.size(); ++i)
      if (rng() % 4 == 0) order.push_back(log[i]);
    std::shuffle(order.begin(), order.end(), rng);
    crdt::Doc d(9);
    for (const auto& u : order) ASSERT_TRUE(d.apply_update_v1(u).has_value());
    EXPECT_FALSE(d.has_pending()) << "seed " << seed;
    EXPECT_EQ(d.to_json(), expected_json) << "seed " << seed;
    EXPECT_EQ(state_of(d), expected_state) << "seed " << seed;
  }
}

TEST(CrdtDoc, ClientIdsPastTheSafeIntegerRangeAreRefused) {
  constexpr std::uint64_t kTooLarge = 1ull << 53;
  for (std::uint64_t id : {kTooLarge, ~std::uint64_t{0}}) {
    // 2^53 and the largest uint64 are refused: create returns an error with this text, and the
    // constructor throws invalid_argument.
    auto d = crdt::Doc::create(id);
    ASSERT_FALSE(d.has_value());
    EXPECT_NE(d.error().find("must be below 2^53"), std::string::npos) << d.error();
    EXPECT_THROW(crdt::Doc{id}, std::invalid_argument);
  }
  // The largest id that is accepted gives updates that both ends read back.
  auto d = crdt::Doc::create(kTooLarge - 1).value();
  { auto tx = d->transact(); d->get_or_insert_map("m").set_string(*tx, "k", "v"); }
  crdt::Doc other(5);
  ASSERT_TRUE(other.apply_update_v1(state_of(*d)).has_value());
  EXPECT_EQ(other.to_json(), d->to_json());
  { auto tx = other.transact(); other.get_or_insert_map("m").set_string(*tx, "k", "w"); }
  ASSERT_TRUE(d->apply_update_v1(state_of(other)).has_value());
  // other's later write of w overwrites d's v once d applies other's state.
  EXPECT_EQ(d->to_json()["m"]["k"], "w");
}

TEST(CrdtDoc, ObjectValuesRenderAsAPeerReadsThem) {
  // A repeated key keeps its first place and takes its last value; undefined is left out.
  crdt::Doc d(1);
  auto m = d.get_or_insert_map("m");
  {
    auto tx = d.transact();
    m.set(*tx, "o", crdt::Any::object({{"a", crdt::Any::undefined()}, {"b", crdt::Any::number(1)}, {"a", crdt::Any::number(2)},
                                       {"c", crdt::Any::number(3)}, {"c", crdt::Any::undefined()}}));
    m.set_string(*tx, "z", "last");
    m.set_string(*tx, "y", "first");
  }
  // z is written before y yet comes after it, so map keys render sorted rather than in insertion
  // order; c's last value is undefined, so c is left out.
  EXPECT_EQ(d.to_json().dump(), R"({"m":{"o":{"a":2,"b":1},"y":"first","z":"last"}})");
}
