// Encoding: state vectors, delete sets, structs, whole states and the update of a transaction.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "platform/crdt/store.hpp"

namespace korvelan::crdt {

std::vector<std::uint8_t> encode_state_vector(const StateVector& sv) {
  Writer w;
  w.var_uint(sv.size());
  for (auto it = sv.rbegin(); it != sv.rend(); ++it) {
    w.var_uint(it->first);
    w.var_uint(it->second);
  }
  return w.take();
}

void write_delete_set(Writer& w, const DeleteSet& ds) {
  w.var_uint(ds.clients.size());
  for (auto it = ds.clients.rbegin(); it != ds.clients.rend(); ++it) {
    w.var_uint(it->first);
    w.var_uint(it->second.size());
    for (const auto& [clock, len] : it->second) {
      w.var_uint(clock);
      w.var_uint(len);
    }
  }
}

namespace {

void write_content(Writer& w, const Content& c, std::uint64_t offset) {
  auto off = static_cast<std::size_t>(offset);
  switch (c.kind) {
    case ContentKind::Deleted: w.var_uint(c.len - offset); break;
    case ContentKind::Json:
      w.var_uint(c.json.size() - off);
      for (std::size_t i = off; i < c.json.size(); ++i) w.var_string(c.json[i]);
      break;
    case ContentKind::Binary: w.var_bytes(c.binary); break;
    case ContentKind::String: w.var_string(utf16_to_utf8(std::u16string_view(c.text).substr(off))); break;
    case ContentKind::Embed: w.var_string(c.a); break;
    case ContentKind::Format:
      w.var_string(c.a);
      w.var_string(c.b);
      break;
    case ContentKind::Type:
      w.var_uint(static_cast<std::uint64_t>(c.type ? c.type->kind : TypeKind::Map));
      if (c.type && (c.type->kind == TypeKind::XmlElement || c.type->kind == TypeKind::XmlHook))
        w.var_string(c.type->node_name);
      break;
    case ContentKind::Any:
      w.var_uint(c.values.size() - off);
      for (std::size_t i = off; i < c.values.size(); ++i) write_any(w, c.values[i]);
      break;
    case ContentKind::Doc:
      w.var_string(c.a);
      write_any(w, c.opts);
      break;
  }
}

}  // namespace

void write_struct(Writer& w, const Item& s, std::uint64_t offset) {
  if (s.kind == StructKind::GC || s.kind == StructKind::Skip) {
    w.u8(s.kind == StructKind::GC ? 0 : 10);
    w.var_uint(s.length - offset);
    return;
  }
  std::optional<ID> origin = offset > 0 ? std::optional<ID>(ID{s.id.client, s.id.clock + offset - 1}) : s.origin;
  std::uint8_t info = static_cast<std::uint8_t>(static_cast<std::uint8_t>(s.content.kind) & 0x1f);
  if (origin) info |= 0x80;
  if (s.right_origin) info |= 0x40;
  if (s.parent_sub) info |= 0x20;
  w.u8(info);
  if (origin) {
    w.var_uint(origin->client);
    w.var_uint(origin->clock);
  }
  if (s.right_origin) {
    w.var_uint(s.right_origin->client);
    w.var_uint(s.right_origin->clock);
  }
  if (!origin && !s.right_origin) {
    if (s.parent) {
      if (s.parent->root) {
        w.var_uint(1);
        w.var_string(*s.parent->root);
      } else {
        w.var_uint(0);
        w.var_uint(s.parent->item_id.client);
        w.var_uint(s.parent->item_id.clock);
      }
    } else if (s.parent_root) {
      w.var_uint(1);
      w.var_string(*s.parent_root);
    } else {
      ID p = s.parent_id.value_or(ID{});
      w.var_uint(0);
      w.var_uint(p.client);
      w.var_uint(p.clock);
    }
    if (s.parent_sub) w.var_string(*s.parent_sub);
  }
  write_content(w, s.content, offset);
}

void encode_client_structs(const Structs& structs, EncodedClient& enc) {
  using Mark = EncodedClient::Mark;
  // The last mark whose struct and everything before it are unchanged.
  std::size_t keep = 0;  // marks kept
  if (!enc.marks.empty()) {
    auto after = std::upper_bound(enc.marks.begin(), enc.marks.end(), enc.changed_from,
                                  [](std::uint64_t clock, const Mark& m) { return clock < m.clock; });
    keep = static_cast<std::size_t>(after - enc.marks.begin());
    // A kept mark still starts a struct at its index (checked: a wrong guess costs a fresh start).
    while (keep > 0) {
      const Mark& m = enc.marks[keep - 1];
      if (m.index < structs.size() && structs[m.index]->id.clock == m.clock) break;
      --keep;
    }
  }
  std::size_t from = 0;
  if (keep > 0) {
    const Mark& m = enc.marks[keep - 1];
    from = m.index;
    enc.bytes.resize(m.offset);
    enc.marks.resize(keep - 1);  // re-added below as the first struct encoded
    // Deleted runs from the mark on are found again below.
    while (!enc.deleted.empty() && enc.deleted.back().first >= m.clock) enc.deleted.pop_back();
    if (!enc.deleted.empty() && enc.deleted.back().first + enc.deleted.back().second > m.clock)
      enc.deleted.back().second = m.clock - enc.deleted.back().first;
  } else {
    enc.bytes.clear();
    enc.marks.clear();
    enc.deleted.clear();
  }
  Writer w(std::move(enc.bytes));
  for (std::size_t i = from; i < structs.size(); ++i) {
    const Item& s = *structs[i];
    if (enc.marks.empty() || i - enc.marks.back().index >= EncodedClient::kMarkEvery)
      enc.marks.push_back({s.id.clock, i, w.bytes().size()});
    write_struct(w, s, 0);
    if (s.deleted) {
      if (!enc.deleted.empty() && enc.deleted.back().first + enc.deleted.back().second == s.id.clock)
        enc.deleted.back().second += s.length;
      else
        enc.deleted.emplace_back(s.id.clock, s.length);
    }
  }
  enc.bytes = w.take();
  enc.changed_from = UINT64_MAX;
}

Result<std::vector<std::uint8_t>> Doc::encode_state_as_update(const StateVector& since) const {
  return encode_state(since, true);
}

Result<std::vector<std::uint8_t>> Doc::encode_state_fresh() const { return encode_state({}, false); }

Result<std::vector<std::uint8_t>> Doc::encode_state(const StateVector& since, bool keep_clients) const {
  if (impl_->open) return fail(std::string(kTransactionRefused));
  // Per client: integrated structs past `since`, then pending structs past those, with Skip
  // structs over the gaps. One pass counts, the second writes (no per-struct list is built).
  // For the whole state, a client without pending structs is its integrated structs, encoded by
  // encode_client_structs (kept between encodings when `keep_clients`).
  auto from = [&](std::uint64_t client) {
    auto it = since.find(client);
    return it == since.end() ? 0 : it->second;
  };
  std::set<std::uint64_t, std::greater<>> all;
  for (const auto& [c, s] : impl_->clients)
    if (!s.empty()) all.insert(c);
  for (const auto& [c, s] : impl_->pending)
    if (!s.empty()) all.insert(c);
  // Visits the client's structs in order: (struct or null for a skip, offset or skip length, clock).
  auto walk = [&](std::uint64_t client, auto&& visit) {
    std::uint64_t cur = from(client);
    bool started = false;
    auto cit = impl_->clients.find(client);
    if (cit != impl_->clients.end()) {
      const Structs& structs = cit->second;
      auto idx = cur == 0 ? std::optional<std::size_t>(0) : find_index(structs, cur);
      if (idx && !structs.empty()) {
        for (std::size_t i = *idx; i < structs.size(); ++i) {
          const Item* s = structs[i].get();
          std::uint64_t off = cur > s->id.clock ? cur - s->id.clock : 0;
          visit(s, off, s->id.clock + off);
          started = true;
          cur = s->end();
        }
      } else if (!structs.empty() && structs.back()->end() > cur) {
        // `since` lies before the first struct (cannot happen for a sound store).
        cur = structs.front()->id.clock;
      }
    }
    auto pit = impl_->pending.find(client);
    if (pit != impl_->pending.end()) {
      for (const auto& s : pit->second) {
        if (s->kind == StructKind::Skip || s->end() <= cur) continue;
        if (!started) cur = std::max(cur, s->id.clock);
        if (s->id.clock > cur) {
          visit(nullptr, s->id.clock - cur, cur);
          cur = s->id.clock;
        }
        visit(s.get(), cur - s->id.clock, cur);
        started = true;
        cur = s->end();
      }
    }
  };
  struct Head {
    std::uint64_t client, count, first_clock;
    const EncodedClient* encoded = nullptr;  // set: these bytes are the client's structs
  };
  std::unordered_map<std::uint64_t, EncodedClient> fresh;
  // The counting pass visits structs only where a client has pending ones; the integrated part
  // of a client is counted from its index alone (walking a large store twice costs memory traffic).
  std::vector<Head> heads;
  std::size_t kept_bytes = 0;
  for (std::uint64_t client : all) {
    Head h{client, 0, 0};
    auto pit = impl_->pending.find(client);
    if (pit == impl_->pending.end() || pit->second.empty()) {
      const Structs& structs = impl_->clients.find(client)->second;
      const std::uint64_t cur = from(client);
      if (since.empty()) {
        EncodedClient& enc = keep_clients ? impl_->encoded[client] : fresh[client];
        encode_client_structs(structs, enc);
        h.encoded = &enc;
        h.count = structs.size();
        h.first_clock = structs.front()->id.clock;
        kept_bytes += enc.bytes.size() + 24;
      } else {
        auto idx = cur == 0 ? std::optional<std::size_t>(0) : find_index(structs, cur);
        if (idx) {
          h.count = structs.size() - *idx;
          h.first_clock = std::max(cur, structs[*idx]->id.clock);
        }
      }
    } else {
      walk(client, [&](const Item*, std::uint64_t, std::uint64_t clock) {
        if (h.count++ == 0) h.first_clock = clock;
      });
    }
    if (h.count) heads.push_back(h);
  }
  if (keep_clients && since.empty()) {
    // Clients that are gone from the store (or have pending structs now) keep nothing.
    for (auto it = impl_->encoded.begin(); it != impl_->encoded.end();) {
      auto pit = impl_->pending.find(it->first);
      auto cit = impl_->clients.find(it->first);
      if (cit == impl_->clients.end() || cit->second.empty() || (pit != impl_->pending.end() && !pit->second.empty()))
        it = impl_->encoded.erase(it);
      else
        ++it;
    }
  }
  Writer w;
  // The last whole state is the best guess of this one's size.
  w.reserve(std::max<std::size_t>(std::max(kept_bytes + kept_bytes / 16, impl_->last_encoded_size + impl_->last_encoded_size / 8), 64));
  w.var_uint(heads.size());
  for (const Head& h : heads) {
    w.var_uint(h.count);
    w.var_uint(h.client);
    w.var_uint(h.first_clock);
    if (h.encoded) {
      w.raw(h.encoded->bytes);
      continue;
    }
    walk(h.client, [&](const Item* s, std::uint64_t n, std::uint64_t) {
      if (s) {
        write_struct(w, *s, n);
      } else {
        w.u8(10);
        w.var_uint(n);
      }
    });
  }
  // The whole state's delete set from the runs kept with each client's bytes (the others walk
  // their structs).
  DeleteSet ds;
  if (since.empty()) {
    for (const Head& h : heads) {
      if (h.encoded) {
        if (!h.encoded->deleted.empty()) ds.clients.emplace(h.client, h.encoded->deleted);
      } else if (auto cit = impl_->clients.find(h.client); cit != impl_->clients.end()) {
        add_deleted_runs(ds, h.client, cit->second);
      }
    }
  } else {
    ds = delete_set();
  }
  if (!impl_->pending_ds.empty()) merge_delete_sets(ds, impl_->pending_ds);
  write_delete_set(w, ds);
  if (since.empty()) impl_->last_encoded_size = w.bytes().size();
  return w.take();
}

// As a peer writes it: clients by id from the highest down, each from its state before the
// transaction to its end. Only the clients the transaction added structs to take part.
void Transaction::State::write_new_structs(Writer& w) {
  w.var_uint(before.size());
  for (auto it = before.rbegin(); it != before.rend(); ++it) {
    std::uint64_t client = it->first;
    const Structs& structs = d->clients[client];
    std::uint64_t clock = std::max(it->second, structs.front()->id.clock);
    std::size_t start = *find_index(structs, clock);
    w.var_uint(structs.size() - start);
    w.var_uint(client);
    w.var_uint(clock);
    write_struct(w, *structs[start], clock - structs[start]->id.clock);
    for (std::size_t i = start + 1; i < structs.size(); ++i) write_struct(w, *structs[i], 0);
  }
}

}  // namespace korvelan::crdt
