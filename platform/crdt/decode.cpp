// Decoding of v1 updates and state vectors.
#include <algorithm>

#include "platform/crdt/store.hpp"

namespace korvelan::crdt {

// A client listed twice takes its last clock. Decode errors become an error text instead of
// propagating.
Result<StateVector> decode_state_vector(std::span<const std::uint8_t> bytes) {
  try {
    Reader r(bytes);
    StateVector sv;
    std::uint64_t n = r.bounded_count();
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint64_t client = r.var_uint();
      sv[client] = r.var_uint();
    }
    return sv;
  } catch (const DecodeError& e) {
    return fail(e.what());
  }
}

namespace {

// A JSON text of a content (JSON, embed, format) must be valid and nest no deeper than plain
// values may, so that reading it back never recurses without bound.
bool acceptable_json(const std::string& s) {
  // The depth pre-scan runs before `accept`, so nlohmann's parser never meets nesting deeper than
  // kMaxAnyDepth. Brackets inside strings do not count.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (in_string) {
      // A backslash skips the character it escapes, so \" does not end the string. Unbalanced or
      // otherwise invalid texts are left to `accept` to reject.
      if (ch == '\\') ++i;
      else if (ch == '"') in_string = false;
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > kMaxAnyDepth) return false;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return nlohmann::json::accept(s);
}

void read_content(Reader& r, std::uint8_t ref, Content& c) {
  // The ref number becomes the content kind directly, so ContentKind's values must match the wire
  // refs 1 to 9.
  c.kind = static_cast<ContentKind>(ref);
  switch (ref) {
    case 1:
      c.len = r.var_uint();
      break;
    case 2: {
      std::uint64_t n = r.bounded_count();
      c.json.reserve(static_cast<std::size_t>(n));
      for (std::uint64_t i = 0; i < n; ++i) {
        std::string s = r.var_string();
        // The literal text "undefined" is allowed as an element without being JSON; readers treat
        // it as an undefined value.
        if (s != "undefined" && !acceptable_json(s)) throw DecodeError("invalid JSON content");
        c.json.push_back(std::move(s));
      }
      break;
    }
    case 3:
      c.binary = r.var_bytes();
      break;
    case 4:
      // The text is kept in UTF-16, so its length is counted in UTF-16 units.
      c.text = utf8_to_utf16(r.var_string());
      break;
    case 5:
      c.a = r.var_string();
      if (!acceptable_json(c.a)) throw DecodeError("invalid JSON content");
      break;
    case 6:
      c.a = r.var_string();
      c.b = r.var_string();
      if (!acceptable_json(c.b)) throw DecodeError("invalid JSON content");
      break;
    case 7: {
      std::uint64_t tref = r.var_uint();
      // Only type refs 0 to 6 are known; refs 3 and 5 also carry a node name.
      if (tref > 6) throw DecodeError("unknown type ref " + std::to_string(tref));
      c.type = std::make_unique<Type>();
      c.type->kind = static_cast<TypeKind>(tref);
      if (tref == 3 || tref == 5) c.type->node_name = r.var_string();
      break;
    }
    case 8: {
      std::uint64_t n = r.bounded_count();
      c.values.reserve(static_cast<std::size_t>(n));
      for (std::uint64_t i = 0; i < n; ++i) c.values.push_back(read_any(r));
      break;
    }
    case 9:
      c.a = r.var_string();
      c.opts = read_any(r);
      break;
    default:
      throw DecodeError("unknown content ref " + std::to_string(ref));
  }
}

}  // namespace

// Reads the structs of each client, then the delete set, and throws DecodeError on any malformed
// input. Each struct's clock is the client's start clock plus the lengths of the structs before
// it.
UpdateData decode(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  UpdateData u;
  std::uint64_t n_clients = r.bounded_count();
  for (std::uint64_t ci = 0; ci < n_clients; ++ci) {
    std::uint64_t n_structs = r.bounded_count();
    std::uint64_t client = r.var_uint();
    std::uint64_t clock = r.var_uint();
    Structs& refs = u.clients[client];
    refs.reserve(refs.size() + static_cast<std::size_t>(n_structs));
    for (std::uint64_t si = 0; si < n_structs; ++si) {
      auto s = std::make_unique<Item>();
      s->id = {client, clock};
      std::uint8_t info = r.u8();
      // The low five bits of the info byte are the content ref. 0x80 and 0x40 flag an origin and a
      // right origin, and 0x20 flags a parent key.
      std::uint8_t ref = info & 0x1f;
      if (ref == 0 || ref == 10) {
        // GC and Skip structs carry only a length and count as deleted.
        s->kind = ref == 0 ? StructKind::GC : StructKind::Skip;
        s->length = r.var_uint();
        s->deleted = true;
      } else {
        // With neither origin present, the parent must be given explicitly: a leading 1 means a
        // root named by a string, and any other value means the ID of the item holding the parent
        // type.
        bool cant_copy_parent = (info & 0xc0) == 0;
        if (info & 0x80) s->origin = ID{r.var_uint(), r.var_uint()};
        if (info & 0x40) s->right_origin = ID{r.var_uint(), r.var_uint()};
        if (cant_copy_parent) {
          if (r.var_uint() == 1) {
            s->parent_root = r.var_string();
          } else {
            s->parent_id = ID{r.var_uint(), r.var_uint()};
          }
          if (info & 0x20) s->parent_sub = r.var_string();
        }
        read_content(r, ref, s->content);
        s->length = s->content.length();
      }
      // A zero length would give two structs the same clock.
      if (s->length == 0) throw DecodeError("struct of length 0");
      // Written as a subtraction so the check itself cannot overflow. For example, a struct at
      // clock 5 with length 3 moves the next clock to 8.
      if (s->length > kMaxSafeInteger - clock) throw DecodeError("clock out of range");
      clock += s->length;
      refs.push_back(std::move(s));
    }
  }
  // Keep each client's structs in clock order, even when a client appeared twice.
  for (auto& [client, refs] : u.clients)
    std::stable_sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a->id.clock < b->id.clock; });
  // Each delete-set entry is a client followed by its runs of (clock, length).
  std::uint64_t n_ds = r.bounded_count();
  for (std::uint64_t i = 0; i < n_ds; ++i) {
    std::uint64_t client = r.var_uint();
    std::uint64_t n = r.bounded_count();
    for (std::uint64_t k = 0; k < n; ++k) {
      std::uint64_t clock = r.var_uint();
      std::uint64_t len = r.var_uint();
      if (len > kMaxSafeInteger - clock) throw DecodeError("clock out of range");
      u.ds.add(client, clock, len);
    }
  }
  // Runs arrive in any order and may overlap, and `sort_and_merge` normalizes them.
  u.ds.sort_and_merge();
  return u;
}

// Update

Update::Update() = default;
Update::~Update() = default;
Update::Update(Update&&) noexcept = default;
Update& Update::operator=(Update&&) noexcept = default;

// Decode errors become an error text, and an allocation failure caused by sizes in the input
// becomes "update too large".
Result<Update> Update::decode_v1(std::span<const std::uint8_t> bytes) {
  try {
    Update u;
    u.d_ = std::make_unique<UpdateData>(decode(bytes));
    return u;
  } catch (const DecodeError& e) {
    return fail(e.what());
  } catch (const std::bad_alloc&) {
    return fail("update too large");
  }
}

}  // namespace korvelan::crdt
