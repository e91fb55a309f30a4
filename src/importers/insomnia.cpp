// Insomnia v4 exports are read strictly from the JSON text; v5 files through the YAML node tree.
// Both become the same import tree; environments are read by parse_insomnia_environment.
#include "importers/insomnia.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "importers/form_encoding.hpp"
#include "importers/postman.hpp"
#include "importers/record_reader.hpp"
#include "platform/json/reader.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "platform/yaml/reader.hpp"
#include "platform/yaml/scalars.hpp"

namespace korvelan::importers {

namespace {

// Log targets for the warnings. Each warning picks the target of the format being read.
constexpr std::string_view kInsomniaV4Target = "korvelan_lib::importers::insomnia::v4";
constexpr std::string_view kInsomniaV5Target = "korvelan_lib::importers::insomnia::v5";
// Deepest folder nesting the v4 builder descends. build_v4_level adds no group once V4Index::depth
// has reached this value, so a long parent chain cannot recurse past it.
constexpr std::size_t kMaxV4Depth = 127;
using Json = json::Value;
using json::Reader;

// ---- shared body rules

struct BodyRow {
  // One form body parameter row, filled by both the v4 and the v5 readers. Rows with `disabled`
  // set are skipped when a body is built.
  std::string name, value;
  bool disabled = false;
};
struct BodyRecord {
  // A body as read from either format. The mime type decides, in convert_insomnia_body, whether
  // `text` or `params` is used.
  std::optional<std::string> mime_type, text;
  std::vector<BodyRow> params;
};

// Joins the enabled rows as name=value pairs separated by '&'. Both sides are form-encoded, but
// "{{name}}" references are kept. Values go through convert_insomnia_template only when
// convert_values is set, which only the v5 path does; v4 values keep their template text as
// written. Example with conversion: rows a="1 2", b disabled, c="{{ _.x }}" give "a=1+2&c={{x}}".
std::optional<std::string> build_urlencoded_body(const std::vector<BodyRow>& rows, bool convert_values) {
  std::string out;
  bool any = false;
  for (const auto& r : rows) {
    if (r.disabled) continue;
    if (any) out += '&';
    any = true;
    out += form_encode_keeping_references(r.name);
    out += '=';
    out += form_encode_keeping_references(convert_values ? convert_insomnia_template(r.value) : r.value);
  }
  // The output can only be empty when no row is enabled, since any enabled row writes at least
  // "=". In that case there is no body.
  if (out.empty()) return std::nullopt;
  return out;
}

// Builds a JSON array of {enabled, key, value} objects, one per enabled row with a non-empty name.
// Every value passes through template conversion. If no row survives, there is no body. The dump
// uses the replace error handler, so text that is not valid UTF-8 does not stop the export.
std::optional<std::string> build_form_data_body(const std::vector<BodyRow>& rows) {
  Json list = Json::array();
  for (const auto& r : rows) {
    if (r.disabled || r.name.empty()) continue;
    Json o = Json::object();
    o["enabled"] = true;
    o["key"] = r.name;
    o["value"] = convert_insomnia_template(r.value);
    list.push_back(std::move(o));
  }
  if (list.empty()) return std::nullopt;
  return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Chooses the body by mime type. The exact urlencoded type builds from params. Any type starting
// with "multipart/form-data" builds the JSON row list. Anything else takes the non-empty text
// after template conversion. The two form branches return early, so they never reach the "json"
// typing below.
void convert_insomnia_body(const std::optional<BodyRecord>& body, bool v5, ImportRequest& out) {
  if (!body) return;
  const auto& mime = body->mime_type;
  if (mime && *mime == "application/x-www-form-urlencoded") {
    out.body = build_urlencoded_body(body->params, v5);
    if (out.body) out.body_type = "urlencoded";
    return;
  }
  if (mime && mime->starts_with("multipart/form-data")) {
    out.body = build_form_data_body(body->params);
    if (out.body) out.body_type = "form-data";
    return;
  }
  if (body->text && !body->text->empty()) out.body = convert_insomnia_template(*body->text);
  // out starts without a body, so reaching here with none means the text was absent or empty. A
  // non-empty declared type therefore warns that its body was dropped.
  if (mime && !mime->empty() && !out.body)
    log::warn(v5 ? kInsomniaV5Target : kInsomniaV4Target, "import_insomnia: unsupported request body mimeType '{}' dropped",
              *mime);
  // Any mime type containing "json" sets the type even when the text gave no body. Other types
  // leave body_type absent for the store to decide.
  if (mime && mime->find("json") != std::string::npos) out.body_type = "json";
}

// Stable, ascending, absent keys as 0; a key that is not a number (NaN) sorts after every number,
// so the order stays total.
template <class T, class Key>
void sort_by_sort_key(std::vector<T>& items, Key key_of) {
  // A NaN on the left never precedes anything; a NaN on the right follows every number. Example:
  // keys 3, absent, NaN, -1 sort to -1, absent (as 0), 3, NaN. Items with equal keys keep their
  // input order.
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
    const double ka = key_of(a).value_or(0.0), kb = key_of(b).value_or(0.0);
    if (std::isnan(ka)) return false;
    if (std::isnan(kb)) return true;
    return ka < kb;
  });
}

// The query written into a URL, as parameter rows after the explicit ones.
void append_url_query(const std::string& url, std::vector<KeyValue>& params) {
  // Only the part after the first '?' is split. Keys stay as written, while values go through
  // template conversion. A URL without '?' adds no rows.
  auto q = url.find('?');
  if (q == std::string::npos) return;
  for (auto& kv : split_query_pairs(std::string_view(url).substr(q + 1)))
    params.push_back({std::move(kv.key), convert_insomnia_template(kv.value)});
}

// A script that is absent, or only white space, becomes absent so that no empty script is stored.
// Otherwise the trimmed text is kept.
std::optional<std::string> trimmed_script(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = text::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// "{}" of a double in the shortest form that reads back the same, always with a fraction or an
// exponent ("100.0", "1.5", "1e21").
std::string float_text(double d) {
  // NaN is spelled "NaN" directly. For other values the exponent is rewritten without a '+' or
  // leading zeros, so "e+21" becomes "e21" and "e-07" becomes "e-7". A plain integral text gets
  // ".0", so 100 gives "100.0". Texts containing "inf" are left as formatted.
  if (std::isnan(d)) return "NaN";
  std::string s = fmt::format("{}", d);
  auto e = s.find('e');
  if (e != std::string::npos) {
    std::string exp = s.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return s.substr(0, e) + "e" + (neg ? "-" : "") + exp;
  }
  if (s.find('.') == std::string::npos && s.find("inf") == std::string::npos) s += ".0";
  return s;
}

void sort_env_vars_by_key(std::vector<ImportEnvVar>& vars) {
  // Byte-wise key order. The sort is stable, so variables with equal keys keep their input order.
  std::stable_sort(vars.begin(), vars.end(), [](const ImportEnvVar& a, const ImportEnvVar& b) { return a.key < b.key; });
}

// ---- v4 records

struct V4Header {
  // One header or parameter row. Only name is required: a missing value stays empty, and a missing
  // `disabled` leaves the row enabled.
  std::string name, value;
  bool disabled = false;
};
struct V4Kv {
  // One attribute of an auth list. The value stays raw JSON until a lookup turns it into text with
  // json_scalar_text.
  std::string key;
  Json value;
};
struct V4Auth {
  // The flat auth fields plus the bearer, basic and apikey attribute lists. When both are given,
  // convert_v4_auth prefers a list entry over the flat field.
  std::string type;
  bool disabled = false;
  std::optional<std::string> token, username, password, key, value, add_to;
  std::optional<std::vector<V4Kv>> bearer, basic, apikey;
};
struct V4Resource {
  // Every v4 resource shares this one shape. `type` decides how it is used: "request" and
  // "request_group" become requests and folders, "workspace" becomes a tree root, and
  // "environment" supplies `data`. `parent_id` links a resource under the resource with that `id`.
  std::string id, type;
  std::optional<std::string> name, parent_id, method, url, pre_script, post_script;
  std::vector<V4Header> headers, parameters;
  std::optional<BodyRecord> body;
  std::optional<V4Auth> auth;
  std::optional<double> sort_key;
  // Environment variables as raw JSON values, converted only when environments are parsed.
  std::map<std::string, Json> data;
};

// An optional text: null leaves it absent.
Result<void> read_v4_opt_string(Reader& r, std::optional<std::string>& field) {
  // A null value leaves the field absent, while any other value must be a string.
  return read_unless_null(r, field, [&] { return r.read_string(); });
}

Result<V4Header> read_v4_header(Reader& r, std::string_view expected) {
  V4Header h;
  const std::initializer_list<std::string_view> keys = {"name", "value", "disabled"};
  // Field indexes follow the order of `keys`: 0 is name, 1 is value, 2 is disabled.
  auto seen = read_record(r, expected, keys, [&](int f) -> Result<void> {
    if (f == 2) {
      auto b = r.read_bool();
      TRY(b);
      h.disabled = *b;
      return {};
    }
    auto s = r.read_string();
    TRY(s);
    (f == 0 ? h.name : h.value) = std::move(*s);
    return {};
  });
  TRY(seen);
  // Fails the record when "name" (index 0) was not seen.
  TRY(require(r, *seen, keys, {0}));
  return h;
}

Result<std::vector<V4Header>> read_v4_headers(Reader& r, std::string_view expected) {
  // Reads a list of rows for both headers and parameters. `expected` only names the record type in
  // error messages.
  return read_list<V4Header>(r, [&] { return read_v4_header(r, expected); });
}

Result<BodyRecord> read_v4_body(Reader& r) {
  BodyRecord b;
  // No field of a body is required. Index 0 is mimeType and 1 is text, both nullable; params (2)
  // are read as header rows and moved into BodyRows.
  auto seen = read_record(r, "struct InsomniaBody", {"mimeType", "text", "params"}, [&](int f) -> Result<void> {
    if (f == 2) {
      auto l = read_v4_headers(r, "struct InsomniaParam");
      TRY(l);
      for (auto& p : *l) b.params.push_back({std::move(p.name), std::move(p.value), p.disabled});
      return {};
    }
    return read_v4_opt_string(r, f == 0 ? b.mime_type : b.text);
  });
  TRY(seen);
  return b;
}

Result<V4Kv> read_v4_kv(Reader& r) { return read_key_value<V4Kv>(r, "struct InsomniaKv"); }

// A list of attributes: null leaves it absent.
Result<void> read_v4_kvs(Reader& r, std::optional<std::vector<V4Kv>>& field) {
  // A null list leaves the field absent. Otherwise each element must be a key/value record.
  return read_unless_null(r, field, [&] { return read_list<V4Kv>(r, [&] { return read_v4_kv(r); }); });
}

Result<std::optional<V4Auth>> read_v4_auth(Reader& r) {
  V4Auth a;
  const std::initializer_list<std::string_view> keys = {
      "type", "disabled", "token", "username", "password", "key", "value", "addTo", "bearer", "basic", "apikey"};
  // Indexes follow `keys`: 0 is type, 1 is disabled, 2 to 7 are the flat strings, and 8 to 10 are
  // the attribute lists.
  auto seen = read_record(r, "struct InsomniaAuth", keys, [&](int f) -> Result<void> {
    if (f == 0) {
      auto s = r.read_string();
      TRY(s);
      a.type = std::move(*s);
      return {};
    }
    if (f == 1) {
      auto b = r.read_bool();
      TRY(b);
      a.disabled = *b;
      return {};
    }
    if (f >= 8) return read_v4_kvs(r, f == 8 ? a.bearer : f == 9 ? a.basic : a.apikey);
    // The slots follow the key order from index 2, so slots[f - 2] sends "token" (2) to slot 0 and
    // "addTo" (7) to slot 5.
    std::optional<std::string>* slots[] = {&a.token, &a.username, &a.password, &a.key, &a.value, &a.add_to};
    return read_v4_opt_string(r, *slots[f - 2]);
  });
  TRY(seen);
  // Insomnia writes "authentication": {} for a request without authentication; an object
  // without a type is read as none rather than failing the whole export.
  if (!(*seen & 1u)) return std::optional<V4Auth>();
  return std::optional<V4Auth>(std::move(a));
}

Result<V4Resource> read_v4_resource(Reader& r) {
  V4Resource res;
  const std::initializer_list<std::string_view> keys = {
      "_id",  "_type", "name", "parentId", "method", "url", "headers", "parameters", "body", "authentication",
      "preRequestScript", "afterResponseScript", "metaSortKey", "data"};
  // Only _id and _type (indexes 0 and 1) are required. Every other field may be missing, and the
  // nullable ones may be null.
  auto seen = read_record(r, "struct InsomniaResource", keys, [&](int f) -> Result<void> {
    switch (f) {
      case 0:
      case 1: {
        auto s = r.read_string();
        TRY(s);
        (f == 0 ? res.id : res.type) = std::move(*s);
        return {};
      }
      case 6:
      case 7: {
        auto l = read_v4_headers(r, f == 6 ? "struct InsomniaHeader" : "struct InsomniaParam");
        TRY(l);
        (f == 6 ? res.headers : res.parameters) = std::move(*l);
        return {};
      }
      case 8:
        return read_unless_null(r, res.body, [&] { return read_v4_body(r); });
      case 9:
        return read_unless_null(r, res.auth, [&] { return read_v4_auth(r); });
      case 12:
        return read_unless_null(r, res.sort_key, [&] { return r.read_f64("f64"); });
      case 13: {
        // data is walked key by key, so any key is accepted. Each value is read whole as JSON, and
        // a repeated key keeps its last value.
        TRY(r.begin_object("a map"));
        while (true) {
          auto k = r.next_key();
          TRY(k);
          if (!*k) break;
          auto v = r.read_value();
          TRY(v);
          res.data.insert_or_assign(std::move(**k), std::move(*v));
        }
        return {};
      }
      default: {
        std::optional<std::string>* slots[] = {&res.name, &res.parent_id, &res.method, &res.url};
        // Indexes 2 to 5 select name, parentId, method and url from `slots`. 10 selects
        // preRequestScript and 11 afterResponseScript.
        return read_v4_opt_string(r, f <= 5 ? *slots[f - 2] : f == 10 ? res.pre_script : res.post_script);
      }
    }
  });
  TRY(seen);
  TRY(require(r, *seen, keys, {0, 1}));
  return res;
}

Result<std::vector<V4Resource>> parse_insomnia_v4_export(std::string_view text) {
  // The text must be a single record with a required "resources" list. finish() runs only after
  // that record has been read, so its check comes after the whole export has been consumed.
  Reader r(text);
  std::vector<V4Resource> resources;
  auto seen = read_record(r, "struct InsomniaExport", {"resources"}, [&](int) -> Result<void> {
    auto l = read_list<V4Resource>(r, [&] { return read_v4_resource(r); });
    TRY(l);
    resources = std::move(*l);
    return {};
  });
  TRY(seen);
  TRY(require(r, *seen, {"resources"}, {0}));
  TRY(r.finish());
  return resources;
}

// ---- v4 conversion

std::string json_scalar_text(const Json& v) {
  // Strings give their content and booleans their words. Integers give decimal text, with unsigned
  // checked first so large positive values keep every digit. Floats go through float_text, so 2.0
  // gives "2.0". Null, arrays and objects give their JSON dump.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) return float_text(v.get<double>());
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> v4_lookup(const std::optional<std::vector<V4Kv>>& list, std::string_view key) {
  if (!list) return std::nullopt;
  // The first entry with the key decides, and later duplicates are never reached. A null value
  // there counts as absent, so the caller falls back to the flat field.
  for (const auto& kv : *list) {
    if (kv.key != key) continue;
    if (kv.value.is_null()) return std::nullopt;
    return json_scalar_text(kv.value);
  }
  return std::nullopt;
}

bool in_query(const std::optional<std::string>& placement) {
  // Both placement words mean the query string. Anything else, including an absent placement,
  // makes the caller set the key's third field to true.
  return placement && (*placement == "query" || *placement == "queryParams");
}

std::optional<request_auth::AuthConfig> convert_v4_auth(const std::optional<V4Auth>& auth) {
  // An absent or disabled auth gives none, and so does any type other than bearer, basic or
  // apikey.
  if (!auth || auth->disabled) return std::nullopt;
  const V4Auth& a = *auth;
  auto pick = [](std::optional<std::string> from_list, const std::optional<std::string>& field) {
    // Takes the list entry first, then the flat field, then empty text, and converts the templates
    // in the result. Example: a bearer list token "{{ _.tok }}" gives "{{tok}}" even when a flat
    // token is also set.
    return convert_insomnia_template(from_list ? *from_list : field.value_or(""));
  };
  if (a.type == "bearer") return request_auth::AuthBearer{pick(v4_lookup(a.bearer, "token"), a.token)};
  if (a.type == "basic")
    return request_auth::AuthBasic{pick(v4_lookup(a.basic, "username"), a.username),
                                   pick(v4_lookup(a.basic, "password"), a.password)};
  if (a.type == "apikey") {
    auto placement = v4_lookup(a.apikey, "in");
    // The placement comes from the list's "in" entry, falling back to the flat addTo field.
    if (!placement) placement = a.add_to;
    return request_auth::AuthApiKey{pick(v4_lookup(a.apikey, "key"), a.key),
                                    pick(v4_lookup(a.apikey, "value"), a.value), !in_query(placement)};
  }
  return std::nullopt;
}

// Keeps everything up to the first '?', or the whole URL when there is none, with templates
// converted. append_url_query turns the rest into parameters.
std::string url_before_query(const std::string& url) { return convert_insomnia_template(url.substr(0, url.find('?'))); }

ImportRequest convert_insomnia_v4_request(const V4Resource& r) {
  ImportRequest out;
  // Defaults are the name "Request", method GET and an empty URL. Disabled headers and parameters
  // are dropped. Explicit parameters come before those taken from the URL's query. Method is fully
  // upper-cased, so "post" becomes "POST".
  out.name = r.name.value_or("Request");
  out.method = r.method ? to_upper_full(*r.method) : std::string("GET");
  out.url = r.url ? url_before_query(*r.url) : std::string();
  for (const auto& h : r.headers)
    if (!h.disabled) out.headers.push_back({h.name, convert_insomnia_template(h.value)});
  for (const auto& p : r.parameters)
    if (!p.disabled) out.params.push_back({p.name, convert_insomnia_template(p.value)});
  if (r.url) append_url_query(*r.url, out.params);
  convert_insomnia_body(r.body, false, out);
  out.pre_script = trimmed_script(r.pre_script);
  out.post_script = trimmed_script(r.post_script);
  out.auth = convert_v4_auth(r.auth);
  return out;
}

// Children by parent id, in list order; the resources without a parent under the empty key of
// `roots`.
struct V4Index {
  // Refers to the caller's resource list, so the index must not outlive it. The folder and level
  // builders share its mutable state through one build.
  const std::vector<V4Resource>& all;
  std::unordered_map<std::string, std::vector<std::size_t>> by_parent;
  std::vector<std::size_t> roots;
  // Groups on the path being built: a group reached again below itself is cut off there.
  std::vector<bool> on_path;
  // Nodes left to build: ids repeated across groups could multiply the tree without bound.
  std::size_t budget = 0;
  // Folder levels below the root; deeper groups are cut off.
  std::size_t depth = 0;

  // on_path gets one flag per resource, so it can be indexed like `all`.
  explicit V4Index(const std::vector<V4Resource>& resources) : all(resources), on_path(resources.size(), false) {
    for (std::size_t i = 0; i < resources.size(); ++i) {
      if (resources[i].parent_id) by_parent[*resources[i].parent_id].push_back(i);
      else roots.push_back(i);
    }
    // Allows four built nodes per resource, with a floor of 65536; each request or folder built
    // spends one. Example: 100 resources give 65536, and 50000 resources give 200000.
    budget = std::max<std::size_t>(resources.size() * 4, 1u << 16);
  }
  const std::vector<std::size_t>& children(const std::optional<std::string>& parent) const {
    static const std::vector<std::size_t> none;
    // An absent parent selects the resources without a parentId. An id nobody names as parent
    // gives the shared empty list.
    if (!parent) return roots;
    auto it = by_parent.find(*parent);
    return it == by_parent.end() ? none : it->second;
  }
};

// Declared ahead because folders and levels build each other.
void build_v4_level(V4Index& index, const std::optional<std::string>& parent, std::vector<ImportFolder>& folders,
                    std::vector<ImportRequest>& requests);

ImportFolder build_insomnia_v4_folder(V4Index& index, std::size_t group) {
  ImportFolder f;
  const V4Resource& g = index.all[group];
  f.name = g.name.value_or("Folder");
  // The path mark and the depth apply only while the children are built, and both are undone
  // afterwards. Without the reset, a later sibling subtree would find the group still marked and
  // skip it.
  index.on_path[group] = true;
  ++index.depth;
  build_v4_level(index, g.id, f.folders, f.requests);
  --index.depth;
  index.on_path[group] = false;
  return f;
}

// Children of `parent` are split into groups and requests; any other type is ignored at this
// level. Groups already on the path, or found at kMaxV4Depth, are dropped. Each list is sorted by
// its sort key, and requests are built before folders.
void build_v4_level(V4Index& index, const std::optional<std::string>& parent, std::vector<ImportFolder>& folders,
                    std::vector<ImportRequest>& requests) {
  std::vector<std::size_t> groups, reqs;
  for (std::size_t i : index.children(parent)) {
    const auto& t = index.all[i].type;
    if (t == "request_group" && !index.on_path[i] && index.depth < kMaxV4Depth) groups.push_back(i);
    else if (t == "request") reqs.push_back(i);
  }
  auto key = [&](std::size_t i) { return index.all[i].sort_key; };
  sort_by_sort_key(groups, key);
  sort_by_sort_key(reqs, key);
  for (std::size_t i : reqs) {
    // Once the budget reaches zero, the rest of this level is dropped, and every enclosing level
    // stops at its next check too.
    if (index.budget == 0) return;
    --index.budget;
    requests.push_back(convert_insomnia_v4_request(index.all[i]));
  }
  for (std::size_t i : groups) {
    if (index.budget == 0) return;
    --index.budget;
    folders.push_back(build_insomnia_v4_folder(index, i));
  }
}

// A parent of nullopt builds from the resources without a parentId.
ImportTree build_insomnia_v4_tree(V4Index& index, const std::optional<std::string>& parent, std::string name) {
  ImportTree tree;
  tree.name = std::move(name);
  build_v4_level(index, parent, tree.folders, tree.requests);
  return tree;
}

// ---- v5 reading

using yaml::Node;
using yaml::NodeKind;

// An unquoted empty scalar, as left by "key:" with nothing after it. The record, map and list
// readers take it as empty.
bool is_empty_plain(const Node& n) { return n.kind == NodeKind::Scalar && n.plain && n.text.empty(); }
// Only an unquoted null word counts; a quoted "null" is text.
bool is_null_plain(const Node& n) { return n.kind == NodeKind::Scalar && n.plain && yaml::is_null_word(n.text); }

std::string v5_path(std::string_view parent, std::string_view key) {
  // Builds paths for error messages. A parent of "" and the key "collection" give "collection",
  // and deeper items read like "collection[0].name".
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

std::string v5_error(const Node& n, std::string_view path, std::string_view message) {
  return yaml::format_error(path, message, n.mark);
}

std::string v5_type_error(const Node& n, std::string_view path, std::string_view expected) {
  return v5_error(n, path, fmt::format("invalid type: {}, expected {}", yaml::describe_kind(n), expected));
}

// Walks a mapping: known keys by index, duplicates fail, unknown keys skipped. An empty plain
// value is a mapping without keys.
template <class F>
Result<std::uint32_t> v5_record(const Node& n, std::string_view path, std::string_view expected,
                                std::initializer_list<std::string_view> keys, F&& on_field) {
  // `seen` has bit i set once keys[i] has been read, so a key list can hold at most 32 keys.
  // Example: keys {name, meta, children} and the mapping "children: [], name: x" give 0b101 = 5.
  // Items alternate key and value, and an odd trailing item is ignored.
  std::uint32_t seen = 0;
  if (is_empty_plain(n)) return seen;
  if (n.kind != NodeKind::Mapping) return fail(v5_type_error(n, path, expected));
  for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
    const Node& key = *n.items[i];
    if (key.kind != NodeKind::Scalar) return fail(v5_type_error(key, path, "a field identifier"));
    int index = 0;
    for (auto k : keys) {
      if (k == key.text) break;
      ++index;
    }
    // A key not among `keys` is skipped without error, and its value is not read.
    if (index == static_cast<int>(keys.size())) continue;
    if (seen & (1u << index)) return fail(v5_error(key, path, fmt::format("duplicate field `{}`", key.text)));
    seen |= 1u << index;
    TRY(on_field(index, *n.items[i + 1], v5_path(path, key.text)));
  }
  return seen;
}

Result<void> v5_require(const Node& n, std::string_view path, std::uint32_t seen,
                        std::initializer_list<std::string_view> keys, std::initializer_list<int> required) {
  for (int i : required)
    if (!(seen & (1u << i))) return fail(v5_error(n, path, fmt::format("missing field `{}`", *(keys.begin() + i))));
  return {};
}

// Direct mode: any scalar is text as written.
Result<std::string> v5_direct_text(const Node& n, std::string_view path) {
  // Direct mode accepts any scalar, quoted or plain, so a plain 1 or true reads as the text "1" or
  // "true". The file header and the environments use it.
  if (n.kind != NodeKind::Scalar) return fail(v5_type_error(n, path, "a string"));
  return n.text;
}
Result<std::optional<std::string>> v5_direct_opt_text(const Node& n, std::string_view path) {
  // Only an unquoted null word leaves the value absent.
  if (is_null_plain(n)) return std::optional<std::string>();
  auto t = v5_direct_text(n, path);
  TRY(t);
  return std::optional<std::string>(std::move(*t));
}

// A generic value's kind by the core schema.
enum class V5Kind { Null, Bool, Int, Float, String, Sequence, Mapping };

bool leading_zero_digits(std::string_view s) {
  // Detects integer-looking text with a leading zero, such as "007" or "-01". v5_kind types such
  // text as a string, so the zeros are kept. "0" alone and "0x1F" give false.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.size() < 2 || s[0] != '0') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

V5Kind v5_kind(const Node& n) {
  if (n.kind == NodeKind::Sequence) return V5Kind::Sequence;
  if (n.kind == NodeKind::Mapping) return V5Kind::Mapping;
  // Quoted scalars are always strings; plain ones are typed by yaml::classify_plain.
  if (!n.plain) return V5Kind::String;
  switch (yaml::classify_plain(n.text)) {
    case yaml::PlainKind::Null: return V5Kind::Null;
    case yaml::PlainKind::Bool: return V5Kind::Bool;
    case yaml::PlainKind::Int: return leading_zero_digits(n.text) ? V5Kind::String : V5Kind::Int;
    case yaml::PlainKind::Float: return V5Kind::Float;
    case yaml::PlainKind::Text: return V5Kind::String;
  }
  return V5Kind::String;
}

double v5_number(const Node& n) {
  // Integers come from yaml::parse_int first. Otherwise a lower-cased copy is matched against the
  // .inf and .nan words, either one with an optional sign. Anything else goes to strtod with the
  // original text. Example: "-.INF" gives negative infinity, and "1.5e3" gives 1500.
  if (auto i = yaml::parse_int(n.text)) return static_cast<double>(*i);
  std::string s = n.text;
  std::string lower;
  for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  bool neg = lower.starts_with('-');
  std::string_view body = lower;
  if (body.starts_with('-') || body.starts_with('+')) body.remove_prefix(1);
  if (body == ".inf") return neg ? -INFINITY : INFINITY;
  if (body == ".nan") return NAN;
  return std::strtod(s.c_str(), nullptr);
}

// Item mode.
Result<std::string> v5_item_text(const Node& n, std::string_view path) {
  // Item mode types plain scalars, so a name written as a plain 123 or true is not a string and
  // fails. The same value quoted passes.
  if (v5_kind(n) != V5Kind::String) return fail(v5_type_error(n, path, "a string"));
  return n.text;
}
Result<std::optional<std::string>> v5_item_opt_text(const Node& n, std::string_view path) {
  // Absent only when the value is typed null. Any other type than string fails.
  if (v5_kind(n) == V5Kind::Null) return std::optional<std::string>();
  auto t = v5_item_text(n, path);
  TRY(t);
  return std::optional<std::string>(std::move(*t));
}

struct V5Auth {
  std::string type;
  std::optional<std::string> token, username, password, key, value, add_to;
};
struct V5Request {
  std::string name;
  std::optional<std::string> url, method;
  std::vector<KeyValue> parameters, headers;
  std::optional<BodyRecord> body;
  std::optional<V5Auth> auth;
};
struct V5Item {
  // Either a folder or a request. `folder` selects which fields apply, and sort_key serves both.
  bool folder = false;
  std::optional<double> sort_key;
  std::string name;               // folder
  std::vector<V5Item> children;   // folder
  V5Request request;              // request
};
struct V5SubEnv {
  // Variable values stay unread nodes until v5_env_value converts them.
  std::string name;
  std::map<std::string, yaml::NodePtr> data;
};
struct V5EnvContainer {
  // The base environment's name and data, plus its sub-environments; each becomes a separate
  // environment.
  std::optional<std::string> name;
  std::map<std::string, yaml::NodePtr> data;
  std::vector<V5SubEnv> sub_environments;
};
struct V5File {
  // The file's name becomes the tree's name. collection holds the top-level items in file order.
  std::optional<std::string> name;
  std::vector<V5Item> collection;
  std::optional<V5EnvContainer> environments;
};

Result<std::optional<double>> v5_meta(const Node& n, std::string_view path) {
  // Null meta, or a null sortKey, leaves the key absent. A number of either kind is read by
  // v5_number, so "1e3" gives 1000, and ".nan" gives NaN, which sorts last.
  std::optional<double> key;
  if (v5_kind(n) == V5Kind::Null) return key;
  if (n.kind != NodeKind::Mapping) return fail(v5_type_error(n, path, "struct V5Meta"));
  auto seen = v5_record(n, path, "struct V5Meta", {"sortKey"}, [&](int, const Node& v, const std::string& p) -> Result<void> {
    auto k = v5_kind(v);
    if (k == V5Kind::Null) return {};
    if (k != V5Kind::Int && k != V5Kind::Float) return fail(v5_type_error(v, p, "f64"));
    key = v5_number(v);
    return {};
  });
  TRY(seen);
  return key;
}

template <class T, class F>
Result<std::vector<T>> v5_item_list(const Node& n, std::string_view path, F&& item) {
  // Unlike v5_direct_list, an empty plain value is not an empty list here: the node must be a
  // sequence. Each element gets "path[i]" for its errors.
  if (n.kind != NodeKind::Sequence) return fail(v5_type_error(n, path, "a sequence"));
  std::vector<T> out;
  out.reserve(n.items.size());
  for (std::size_t i = 0; i < n.items.size(); ++i) {
    auto v = item(*n.items[i], fmt::format("{}[{}]", path, i));
    TRY(v);
    out.push_back(std::move(*v));
  }
  return out;
}

// An optional mapping record of item mode: null absent, a mapping read, anything else fails.
bool v5_opt_record_absent(const Node& n) { return v5_kind(n) == V5Kind::Null; }

Result<KeyValue> v5_kv(const Node& n, const std::string& path) {
  // A row of `disabled: true` is kept with enabled set to false, because v5 keeps disabled rows.
  // Only name is required, and value defaults to empty.
  if (n.kind != NodeKind::Mapping) return fail(v5_type_error(n, path, "struct V5Kv"));
  KeyValue kv;
  const std::initializer_list<std::string_view> keys = {"name", "value", "disabled"};
  auto seen = v5_record(n, path, "struct V5Kv", keys, [&](int f, const Node& v, const std::string& p) -> Result<void> {
    if (f == 2) {
      if (v5_kind(v) != V5Kind::Bool) return fail(v5_type_error(v, p, "a boolean"));
      // bool_word is not checked here because v5_kind has already typed the text as Bool.
      kv.enabled = !*yaml::bool_word(v.text);
      return {};
    }
    auto t = v5_item_text(v, p);
    TRY(t);
    (f == 0 ? kv.key : kv.value) = std::move(*t);
    return {};
  });
  TRY(seen);
  TRY(v5_require(n, path, *seen, keys, {0}));
  return kv;
}

Result<BodyRow> v5_body_row(const Node& n, const std::string& path) {
  if (n.kind != NodeKind::Mapping) return fail(v5_type_error(n, path, "struct V5BodyParam"));
  BodyRow row;
  const std::initializer_list<std::string_view> keys = {"name", "value", "disabled"};
  auto seen = v5_record(n, path, "struct V5BodyParam", keys, [&](int f, const Node& v, const std::string& p) -> Result<void> {
    if (f == 2) {
      if (v5_kind(v) != V5Kind::Bool) return fail(v5_type_error(v, p, "a boolean"));
      // Unlike v5_kv, the flag is stored as `disabled`, so the body builders skip the row.
      row.disabled = *yaml::bool_word(v.text);
      return {};
    }
    auto t = v5_item_text(v, p);
    TRY(t);
    (f == 0 ? row.name : row.value) = std::move(*t);
    return {};
  });
  TRY(seen);
  TRY(v5_require(n, path, *seen, keys, {0}));
  return row;
}

Result<BodyRecord> v5_body(const Node& n, const std::string& path) {
  // No field is required. mimeType and text may be null, and params must be a sequence of rows.
  if (n.kind != NodeKind::Mapping) return fail(v5_type_error(n, path, "struct V5Body"));
  BodyRecord b;
  auto seen = v5_record(n, path, "struct V5Body", {"mimeType", "text", "params"},
                        [&](int f, const Node& v, const std::string& p) -> Result<void> {
                          if (f == 2) {
                            auto l = v5_item_list<BodyRow>(v, p, v5_body_row);
                            TRY(l);
                            b.params = std::move(*l);
                            return {};
                          }
                          auto t = v5_item_opt_text(v, p);
                          TRY(t);
                          (f == 0 ? b.mime_type : b.text) = std::move(*t);
                          return {};
                        });
  TRY(seen);
  return b;
}

Result<V5Auth> v5_auth(const Node& n, const std::string& path) {
  if (n.kind != NodeKind::Mapping) return fail(v5_type_error(n, path, "struct V5Auth"));
  V5Auth a;
  // Only "type" is required. The other keys are nullable strings.
  const std::initializer_list<std::string_view> keys = {"type",  "token", "username", "password",
                                                                   "key",   "value", "addTo"};
  auto seen = v5_record(n, path, "struct V5Auth", keys, [&](int f, const Node& v, const std::string& p) -> Result<void> {
    if (f == 0) {
      auto t = v5_item_text(v, p);
      TRY(t);
      a.type = std::move(*t);
      return {};
    }
    auto t = v5_item_opt_text(v, p);
    TRY(t);
    std::optional<std::string>* slots[] = {&a.token, &a.username, &a.password, &a.key, &a.value, &a.add_to};
    *slots[f - 1] = std::move(*t);
    return {};
  });
  TRY(seen);
  TRY(v5_require(n, path, *seen, keys, {0}));
  return a;
}

std::optional<V5Item> match_v5_item(const Node& n, const std::string& path);

// match_v5_item only checks whether this succeeds, so its error texts are never shown. name and
// children are both required, so a request mapping fails here and is then tried as a request. One
// child that is neither a folder nor a request fails the whole folder.
Result<V5Item> try_v5_folder(const Node& n, const std::string& path) {
  if (n.kind != NodeKind::Mapping) return fail(std::string("not a mapping"));
  V5Item it;
  it.folder = true;
  const std::initializer_list<std::string_view> keys = {"name", "meta", "children"};
  auto seen = v5_record(n, path, "struct V5Folder", keys, [&](int f, const Node& v, const std::string& p) -> Result<void> {
    if (f == 0) {
      auto t = v5_item_text(v, p);
      TRY(t);
      it.name = std::move(*t);
    } else if (f == 1) {
      auto m = v5_meta(v, p);
      TRY(m);
      it.sort_key = *m;
    } else {
      if (v.kind != NodeKind::Sequence) return fail(v5_type_error(v, p, "a sequence"));
      it.children.reserve(v.items.size());
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        auto child = match_v5_item(*v.items[i], fmt::format("{}[{}]", p, i));
        if (!child) return fail(std::string("child"));
        it.children.push_back(std::move(*child));
      }
    }
    return {};
  });
  TRY(seen);
  TRY(v5_require(n, path, *seen, keys, {0, 2}));
  return it;
}

// Only name is required. url and method may be null, and null body or authentication leave them
// absent.
Result<V5Item> try_v5_request(const Node& n, const std::string& path) {
  if (n.kind != NodeKind::Mapping) return fail(std::string("not a mapping"));
  V5Item it;
  V5Request& q = it.request;
  const std::initializer_list<std::string_view> keys = {
      "name", "url", "method", "parameters", "headers", "body", "authentication", "meta"};
  auto seen = v5_record(n, path, "struct V5Request", keys, [&](int f, const Node& v, const std::string& p) -> Result<void> {
    switch (f) {
      case 0: {
        auto t = v5_item_text(v, p);
        TRY(t);
        q.name = std::move(*t);
        return {};
      }
      case 1:
      case 2: {
        auto t = v5_item_opt_text(v, p);
        TRY(t);
        (f == 1 ? q.url : q.method) = std::move(*t);
        return {};
      }
      case 3:
      case 4: {
        auto l = v5_item_list<KeyValue>(v, p, v5_kv);
        TRY(l);
        (f == 3 ? q.parameters : q.headers) = std::move(*l);
        return {};
      }
      case 5: {
        if (v5_opt_record_absent(v)) return {};
        auto b = v5_body(v, p);
        TRY(b);
        q.body = std::move(*b);
        return {};
      }
      case 6: {
        if (v5_opt_record_absent(v)) return {};
        auto a = v5_auth(v, p);
        TRY(a);
        q.auth = std::move(*a);
        return {};
      }
      default: {
        auto m = v5_meta(v, p);
        TRY(m);
        it.sort_key = *m;
        return {};
      }
    }
  });
  TRY(seen);
  TRY(v5_require(n, path, *seen, keys, {0}));
  return it;
}

// A folder when the entry reads completely as one, else a request; none when it is neither.
std::optional<V5Item> match_v5_item(const Node& n, const std::string& path) {
  // A mapping that reads completely as a folder is a folder. Otherwise the request reading
  // decides.
  if (auto f = try_v5_folder(n, path)) return std::move(*f);
  auto q = try_v5_request(n, path);
  if (!q) return std::nullopt;
  bool has_children = false;
  for (std::size_t i = 0; i + 1 < n.items.size(); i += 2)
    if (n.items[i]->kind == NodeKind::Scalar && n.items[i]->text == "children") has_children = true;
  // A "children" key here means the mapping failed as a folder for another reason, such as a bad
  // child. The request reader skips that key, so the children are lost, and the warning reports
  // it.
  if (has_children)
    log::warn(kInsomniaV5Target, "import_insomnia: folder '{}' at {} could not be read and is imported as a request",
              q->request.name, path);
  return std::move(*q);
}

// Accepts any scalar key as text, and a repeated key keeps its last value. Values stay unread
// nodes. An empty plain value gives an empty map.
Result<std::map<std::string, yaml::NodePtr>> v5_direct_map(const Node& n, std::string_view path) {
  std::map<std::string, yaml::NodePtr> out;
  if (is_empty_plain(n)) return out;
  if (n.kind != NodeKind::Mapping) return fail(v5_type_error(n, path, "a map"));
  for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
    const Node& key = *n.items[i];
    if (key.kind != NodeKind::Scalar) return fail(v5_type_error(key, path, "a string"));
    out.insert_or_assign(key.text, n.items[i + 1]);
  }
  return out;
}

template <class T, class F>
Result<std::vector<T>> v5_direct_list(const Node& n, std::string_view path, F&& item) {
  std::vector<T> out;
  if (is_empty_plain(n)) return out;
  if (n.kind != NodeKind::Sequence) return fail(v5_type_error(n, path, "a sequence"));
  for (std::size_t i = 0; i < n.items.size(); ++i) {
    auto v = item(*n.items[i], fmt::format("{}[{}]", path, i));
    TRY(v);
    out.push_back(std::move(*v));
  }
  return out;
}

Result<V5SubEnv> v5_sub_env(const Node& n, const std::string& path) {
  V5SubEnv s;
  const std::initializer_list<std::string_view> keys = {"name", "color", "data"};
  // Only name is required. The color is type-checked and then discarded.
  auto seen = v5_record(n, path, "struct V5SubEnv", keys, [&](int f, const Node& v, const std::string& p) -> Result<void> {
    if (f == 0) {
      auto t = v5_direct_text(v, p);
      TRY(t);
      s.name = std::move(*t);
    } else if (f == 1) {
      auto t = v5_direct_opt_text(v, p);
      TRY(t);
    } else {
      auto m = v5_direct_map(v, p);
      TRY(m);
      s.data = std::move(*m);
    }
    return {};
  });
  TRY(seen);
  TRY(v5_require(n, path, *seen, keys, {0}));
  return s;
}

Result<V5EnvContainer> v5_env_container(const Node& n, const std::string& path) {
  V5EnvContainer c;
  // No field is required. An absent name becomes "Environment" when the environments are
  // flattened.
  auto seen = v5_record(n, path, "struct V5EnvContainer", {"name", "data", "subEnvironments"},
                        [&](int f, const Node& v, const std::string& p) -> Result<void> {
                          if (f == 0) {
                            auto t = v5_direct_opt_text(v, p);
                            TRY(t);
                            c.name = std::move(*t);
                          } else if (f == 1) {
                            auto m = v5_direct_map(v, p);
                            TRY(m);
                            c.data = std::move(*m);
                          } else {
                            auto l = v5_direct_list<V5SubEnv>(v, p, v5_sub_env);
                            TRY(l);
                            c.sub_environments = std::move(*l);
                          }
                          return {};
                        });
  TRY(seen);
  return c;
}

Result<V5File> parse_insomnia_v5_file(std::string_view text) {
  auto doc = yaml::parse_document(text);
  // A document that fails to parse returns the parser's message, formatted with its position.
  if (!doc) return fail(yaml::format_error("", doc.error().message, doc.error().mark));
  const Node& root = **doc;
  V5File file;
  auto seen = v5_record(root, "", "struct V5File", {"name", "collection", "environments"},
                        [&](int f, const Node& v, const std::string& p) -> Result<void> {
                          if (f == 0) {
                            auto t = v5_direct_opt_text(v, p);
                            TRY(t);
                            file.name = std::move(*t);
                          } else if (f == 1) {
                            auto l = v5_direct_list<V5Item>(v, p, [](const Node& e, const std::string& ep) -> Result<V5Item> {
                              auto it = match_v5_item(e, ep);
                              // Each top-level entry must read as a folder or a request, or the
                              // whole file fails.
                              if (!it) return fail(v5_error(e, ep, "data did not match any variant of untagged enum V5Item"));
                              return std::move(*it);
                            });
                            TRY(l);
                            file.collection = std::move(*l);
                          } else {
                            // A null environments value leaves the file without environments.
                            if (is_null_plain(v)) return {};
                            auto c = v5_env_container(v, p);
                            TRY(c);
                            file.environments = std::move(*c);
                          }
                          return {};
                        });
  TRY(seen);
  return file;
}

// ---- v5 conversion

std::optional<request_auth::AuthConfig> convert_v5_auth(const std::optional<V5Auth>& auth) {
  // Unlike v4, there is no disabled flag and there are no attribute lists. Absent fields become
  // empty text before template conversion. Unknown types give none.
  if (!auth) return std::nullopt;
  auto t = [](const std::optional<std::string>& s) { return convert_insomnia_template(s.value_or("")); };
  if (auth->type == "bearer") return request_auth::AuthBearer{t(auth->token)};
  if (auth->type == "basic") return request_auth::AuthBasic{t(auth->username), t(auth->password)};
  if (auth->type == "apikey") return request_auth::AuthApiKey{t(auth->key), t(auth->value), !in_query(auth->add_to)};
  return std::nullopt;
}

// Consumes q: the name and the row keys are moved out. Rows keep their enabled flag.
// convert_insomnia_body runs with v5 set, so urlencoded values are template-converted too.
ImportRequest convert_insomnia_v5_request(V5Request& q) {
  ImportRequest out;
  out.name = std::move(q.name);
  out.method = q.method ? to_upper_full(*q.method) : std::string("GET");
  out.url = q.url ? url_before_query(*q.url) : std::string();
  for (auto& kv : q.headers) out.headers.push_back({std::move(kv.key), convert_insomnia_template(kv.value), kv.enabled});
  for (auto& kv : q.parameters) out.params.push_back({std::move(kv.key), convert_insomnia_template(kv.value), kv.enabled});
  if (q.url) append_url_query(*q.url, out.params);
  convert_insomnia_body(q.body, true, out);
  out.auth = convert_v5_auth(q.auth);
  return out;
}

ImportFolder convert_insomnia_v5_items(V5Item& folder) {
  ImportFolder out;
  out.name = std::move(folder.name);
  // Children are sorted in place. Each child then goes to folders or requests in sorted order, so
  // each list keeps that order within itself.
  sort_by_sort_key(folder.children, [](const V5Item& i) { return i.sort_key; });
  for (auto& child : folder.children) {
    if (child.folder) out.folders.push_back(convert_insomnia_v5_items(child));
    else out.requests.push_back(convert_insomnia_v5_request(child.request));
  }
  return out;
}

// ---- environments

// The v5 value rule: scalars become text; anything else is dropped with a warning naming its kind.
std::optional<std::string> v5_env_value(const Node& n) {
  // The discriminant only labels the dropped kind in the warning.
  int discriminant = -1;
  switch (v5_kind(n)) {
    case V5Kind::String: return n.text;
    // bool_word is not checked here because v5_kind has already typed the text as Bool.
    case V5Kind::Bool: return *yaml::bool_word(n.text) ? "true" : "false";
    case V5Kind::Int:
      if (auto i = yaml::parse_int(n.text)) return std::to_string(*i);
      // Int-typed text that parse_int rejects is written as a float through v5_number.
      return float_text(v5_number(n));
    case V5Kind::Float: {
      double d = v5_number(n);
      // NaN and the infinities keep their YAML spellings here instead of going through float_text.
      // Other floats are normalized, so "1.50" gives "1.5".
      if (std::isnan(d)) return ".nan";
      if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
      return float_text(d);
    }
    case V5Kind::Null: discriminant = 0; break;
    case V5Kind::Sequence: discriminant = 4; break;
    case V5Kind::Mapping: discriminant = 5; break;
  }
  log::warn(kInsomniaV5Target, "insomnia importer: dropping non-scalar env var value of kind Discriminant({})",
            discriminant);
  return std::nullopt;
}

std::optional<ImportEnvironment> build_insomnia_environment(std::string name,
                                                            const std::map<std::string, yaml::NodePtr>& data) {
  // Leaves out an environment that has no data, or none of whose values is a scalar. The variables
  // are sorted by key.
  if (data.empty()) return std::nullopt;
  ImportEnvironment env;
  env.name = std::move(name);
  for (const auto& [k, v] : data)
    if (auto text = v5_env_value(*v)) env.vars.push_back({k, std::move(*text), false});
  if (env.vars.empty()) return std::nullopt;
  sort_env_vars_by_key(env.vars);
  return env;
}

std::vector<ImportEnvironment> flatten_insomnia_environments(V5EnvContainer& c) {
  std::vector<ImportEnvironment> out;
  // The base environment comes first, named "Environment" when unnamed, and then each
  // sub-environment under its own name. Each is a separate environment: the sub-environments do
  // not inherit the base variables.
  if (auto base = build_insomnia_environment(c.name.value_or("Environment"), c.data)) out.push_back(std::move(*base));
  for (auto& sub : c.sub_environments)
    if (auto env = build_insomnia_environment(std::move(sub.name), sub.data)) out.push_back(std::move(*env));
  return out;
}

std::vector<ImportEnvVar> insomnia_v4_env_vars(const std::map<std::string, Json>& data) {
  std::vector<ImportEnvVar> out;
  for (const auto& [k, v] : data) {
    // Null, array and object values are skipped without a warning. The other values become text
    // through json_scalar_text.
    if (v.is_null() || v.is_array() || v.is_object()) continue;
    out.push_back({k, json_scalar_text(v), false});
  }
  return out;
}

}  // namespace

std::string convert_insomnia_template(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  while (true) {
    // Rewrites each "{{...}}" by trimming its inside and dropping a leading "_.". Example: "a{{
    // _.host }}b" gives "a{{host}}b".
    auto open = rest.find("{{");
    if (open == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, open));
    rest = rest.substr(open + 2);
    auto close = rest.find("}}");
    // An opening with no closing "}}" is kept as written, and the search resumes after it.
    // Example: "x{{a" gives "x{{a".
    if (close == std::string_view::npos) {
      out.append("{{");
      continue;
    }
    std::string_view inner = text::trim(rest.substr(0, close));
    if (inner.size() >= 2 && inner.starts_with("_.")) inner.remove_prefix(2);
    out.append("{{").append(inner).append("}}");
    rest = rest.substr(close + 2);
  }
}

bool is_insomnia_v4_text(std::string_view text) {
  // Text whose first non-blank character is '{' or '[' goes to the v4 JSON reader. Everything
  // else, empty text included, is read as v5 YAML.
  auto t = text::trim(text);
  return !t.empty() && (t.front() == '{' || t.front() == '[');
}

Result<ImportTree> convert_insomnia_export(std::string_view text) {
  if (is_insomnia_v4_text(text)) {
    auto resources = parse_insomnia_v4_export(text);
    if (!resources) return fail("Invalid Insomnia export: " + resources.error());
    // One index and one budget serve every workspace in the export.
    V4Index index(*resources);
    std::vector<std::size_t> workspaces;
    for (std::size_t i = 0; i < resources->size(); ++i)
      if ((*resources)[i].type == "workspace") workspaces.push_back(i);
    // With no workspace, the tree is built from the resources without a parentId. With exactly
    // one, that workspace becomes the tree itself.
    if (workspaces.empty()) return build_insomnia_v4_tree(index, std::nullopt, "Collection");
    if (workspaces.size() == 1) {
      const auto& w = (*resources)[workspaces[0]];
      return build_insomnia_v4_tree(index, w.id, w.name.value_or("Collection"));
    }
    // With several workspaces, each becomes a top-level folder under a fixed name.
    ImportTree tree;
    tree.name = "Insomnia Import";
    for (std::size_t i : workspaces) {
      const auto& w = (*resources)[i];
      auto sub = build_insomnia_v4_tree(index, w.id, w.name.value_or("Workspace"));
      ImportFolder f;
      f.name = std::move(sub.name);
      f.requests = std::move(sub.requests);
      f.folders = std::move(sub.folders);
      tree.folders.push_back(std::move(f));
    }
    return tree;
  }
  auto file = parse_insomnia_v5_file(text);
  if (!file) return fail("Invalid Insomnia v5 YAML: " + file.error());
  ImportTree tree;
  tree.name = file->name.value_or("Insomnia Collection");
  // The top-level list is kept in file order; only the children of folders are sorted.
  for (auto& item : file->collection) {
    if (item.folder) tree.folders.push_back(convert_insomnia_v5_items(item));
    else tree.requests.push_back(convert_insomnia_v5_request(item.request));
  }
  return tree;
}

Result<std::vector<ImportEnvironment>> parse_insomnia_environment(std::string_view text) {
  std::vector<ImportEnvironment> out;
  if (is_insomnia_v4_text(text)) {
    auto resources = parse_insomnia_v4_export(text);
    if (!resources) return fail("Invalid Insomnia export: " + resources.error());
    for (const auto& r : *resources) {
      // In v4, each environment resource with data gives one environment, even when every value is
      // skipped as non-scalar. In v5, build_insomnia_environment leaves such environments out.
      if (r.type != "environment" || r.data.empty()) continue;
      ImportEnvironment env;
      env.name = r.name.value_or("Environment");
      env.vars = insomnia_v4_env_vars(r.data);
      sort_env_vars_by_key(env.vars);
      out.push_back(std::move(env));
    }
    return out;
  }
  auto file = parse_insomnia_v5_file(text);
  if (!file) return fail("Invalid Insomnia v5 YAML: " + file.error());
  // A file without environments yields an empty list, not an error.
  if (!file->environments) return out;
  return flatten_insomnia_environments(*file->environments);
}

}  // namespace korvelan::importers
