// korvelan-ydoc: drives one document over JSON lines on stdin/stdout (a test tool).
//   {"op":"new","client":N}                      -> {"ok":true}  (N below 2^53)
//   {"op":"apply","update":B64}                  -> {"ok":true}
//   {"op":"transact","edits":[...]}              -> {"ok":true,"update":B64|null}
//       edits: {"set":[root,key,...],"value":V} | {"map":[root,key,...]} | {"remove":[root,key,...]}
//   {"op":"state"}                               -> {"ok":true,"update":B64}
//   {"op":"json"}                                -> {"ok":true,"value":{...}}
// Failures answer {"ok":false,"error":text}. One answer line per request line. A transact whose
// edit fails still commits the edits before it (the state op shows them).
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/crdt/doc.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/base64.hpp"

namespace crdt = korvelan::crdt;
using json = nlohmann::ordered_json;
using korvelan::Result;
using korvelan::fail;

namespace {

// Views the bytes as chars without copying them, since base64_encode takes a string_view.
std::string b64(const std::vector<std::uint8_t>& bytes) {
  return korvelan::text::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A path needs at least two strings, a root name and a key; for example ["cfg","port"] yields
// {"cfg","port"}, while ["cfg"] or ["cfg",1] fails.
Result<std::vector<std::string>> path_of(const json& p) {
  if (!p.is_array() || p.size() < 2) return fail("a path is [root, key, ...]");
  std::vector<std::string> out;
  for (const auto& e : p) {
    if (!e.is_string()) return fail("path elements must be strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The map that holds the path's last key; inner keys must name nested maps.
Result<crdt::MapRef> parent_map(crdt::Doc& doc, const std::vector<std::string>& path) {
  // The root map is created if absent, so a first set under a new root needs no prior map edit.
  crdt::MapRef m = doc.get_or_insert_map(path[0]);
  // Walks only the middle elements: for ["r","a","b","k"] it checks that "a" and "b" hold maps and
  // returns map "b"; with two elements the loop does not run and the root map itself is returned.
  for (std::size_t i = 1; i + 1 < path.size(); ++i) {
    auto v = m.get(path[i]);
    auto nested = v ? v->as_map() : std::nullopt;
    if (!nested) return fail("'" + path[i] + "' is not a nested map");
    m = *nested;
  }
  return m;
}

// The doc pointer is shared across calls, so "new" replaces the document that every later request
// uses.
Result<json> handle(std::unique_ptr<crdt::Doc>& doc, const json& req) {
  if (!req.is_object() || !req.contains("op") || !req["op"].is_string()) return fail("request needs an op");
  std::string op = req["op"].get<std::string>();
  if (op == "new") {
    if (!req.contains("client") || !req["client"].is_number_unsigned()) return fail("client must be an unsigned integer");
    auto created = crdt::Doc::create(req["client"].get<std::uint64_t>());
    TRY(created);
    // Any earlier document and its state are dropped here.
    doc = std::move(*created);
    return json{{"ok", true}};
  }
  if (!doc) return fail("no document: send op new first");
  if (op == "apply") {
    if (!req.contains("update") || !req["update"].is_string()) return fail("update must be a base64 string");
    auto raw = korvelan::text::base64_decode(req["update"].get<std::string>());
    TRY_CTX("base64", raw);
    // Copies the decoded text into a byte vector because decode_v1 takes bytes.
    std::vector<std::uint8_t> bytes(raw->begin(), raw->end());
    auto u = crdt::Update::decode_v1(bytes);
    TRY_CTX("decode", u);
    // Each apply gets its own transaction, separate from any transact request.
    auto tx = doc->transact();
    TRY(tx);
    auto r = tx->apply_update(std::move(*u));
    TRY_CTX("apply", r);
    return json{{"ok", true}};
  }
  if (op == "transact") {
    if (!req.contains("edits") || !req["edits"].is_array()) return fail("edits must be an array");
    std::optional<std::vector<std::uint8_t>> update;
    // The callback writes into the local optional by reference, so sub must outlive the
    // transaction below; if it has not fired by the time the block ends, the reply's update is
    // null.
    auto sub = doc->observe_update_v1([&](std::span<const std::uint8_t> u) { update.emplace(u.begin(), u.end()); });
    TRY(sub);
    {
      auto tx = doc->transact();
      TRY(tx);
      for (const auto& e : req["edits"]) {
        if (!e.is_object()) return fail("an edit must be an object");
        // When an edit carries several of these keys, "set" wins over "map", and "map" over
        // "remove".
        const char* kind = e.contains("set") ? "set" : e.contains("map") ? "map" : e.contains("remove") ? "remove" : nullptr;
        if (!kind) return fail("an edit is set, map or remove");
        auto path = path_of(e[kind]);
        TRY(path);
        auto m = parent_map(*doc, *path);
        TRY(m);
        // The last path element is the key acted on within the parent map.
        const std::string& key = path->back();
        if (std::string_view(kind) == "set") {
          // A missing value becomes JSON null, which falls through to the "must be a string or a
          // number" failure.
          const json& v = e.contains("value") ? e["value"] : json();
          if (v.is_string()) m->set_string(*tx, key, v.get<std::string>());
          // Above 2^63-1 an integer fits no big integer; a peer holds it as a float, so do we.
          else if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
            m->set_number(*tx, key, static_cast<double>(v.get<std::uint64_t>()));
          else if (v.is_number_integer()) m->set(*tx, key, crdt::integer_value(v.get<std::int64_t>()));
          else if (v.is_number()) m->set_number(*tx, key, v.get<double>());
          else return fail("value must be a string or a number");
        } else if (std::string_view(kind) == "map") {
          m->insert_map(*tx, key);
        } else {
          m->remove(*tx, key);
        }
      }
    }
    // Reached only after the inner block has closed, so the observer has had its chance to fill
    // update.
    json out{{"ok", true}};
    out["update"] = update ? json(b64(*update)) : json(nullptr);
    return out;
  }
  if (op == "state") {
    // Encodes the whole document, not a diff against any earlier state.
    auto s = doc->encode_state_as_update();
    TRY(s);
    return json{{"ok", true}, {"update", b64(*s)}};
  }
  if (op == "json") {
    json out{{"ok", true}};
    out["value"] = doc->to_json();
    return out;
  }
  return fail("unknown op " + op);
}

}  // namespace

// Reads requests until stdin ends and always exits with status 0, even after failures.
int main() {
  std::ios::sync_with_stdio(false);
  std::unique_ptr<crdt::Doc> doc;
  std::string line;
  while (std::getline(std::cin, line)) {
    json reply;
    // Parsing with exceptions disabled yields a discarded value instead of throwing on bad input.
    json req = json::parse(line, nullptr, false);
    if (req.is_discarded()) {
      reply = json{{"ok", false}, {"error", "request is not JSON"}};
    } else {
      auto r = handle(doc, req);
      reply = r ? *r : json{{"ok", false}, {"error", r.error()}};
    }
    // Flushing each line lets a driving process read every answer as soon as it is written.
    std::cout << korvelan::json::dump(reply) << "\n" << std::flush;
  }
  return 0;
}
