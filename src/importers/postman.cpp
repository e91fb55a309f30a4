// Postman files are read strictly, straight from the text (json::Reader): a value that does not
// fit fails the whole file; keys the records do not name are skipped with their values.
#include "importers/postman.hpp"

#include <cstdint>
#include <initializer_list>
#include <variant>

#include <nlohmann/json.hpp>

#include "importers/form_encoding.hpp"
#include "importers/record_reader.hpp"
#include "platform/json/reader.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

namespace korvelan::importers {

namespace {

// Log target for the warning that convert_body emits when it drops a body whose mode it does not
// handle.
constexpr std::string_view kPostmanTarget = "korvelan_lib::importers::postman";
using json::Reader;
using Json = json::Value;

// ---- records

struct PmKv {
  std::string key;
  Json value;  // null when missing
};
// The attributes of each auth scheme are kept in file order. convert_auth only reads the list that
// matches `type`.
struct PmAuth {
  std::string type;
  // All three lists can be filled from either file form: an object with one member per attribute,
  // or an array of key/value records.
  std::vector<PmKv> bearer, basic, apikey;
};
// One row shape serves query params, headers, urlencoded rows and formdata rows. Only `key` is
// required when reading.
struct PmParam {
  std::string key, value;
  bool disabled = false;
};
// `mode` decides which of the other fields convert_body looks at. `graphql_query` holds only the
// `query` member of the `graphql` object.
struct PmBody {
  std::optional<std::string> mode, raw, graphql_query;
  std::vector<PmParam> urlencoded, formdata;
};
// `host` and `path` are kept as raw JSON because either may be a text or an array. url_from_parts
// handles both kinds and skips anything else.
struct PmUrlObject {
  std::optional<std::string> raw, protocol;
  std::optional<Json> host, path;
  std::vector<PmParam> query;
};
using PmUrl = std::variant<std::string, PmUrlObject>;
struct PmRequest {
  // Stays GET when the request has no `method` key.
  std::string method = "GET";
  std::vector<PmParam> header;
  std::optional<PmUrl> url;
  std::optional<PmBody> body;
  std::optional<PmAuth> auth;
};
struct PmEvent {
  std::string listen;
  std::string text;  // exec lines joined with "\n"
};
// Setting `item` marks a folder, even when its list is empty. Without `item`, the entry becomes a
// request only if `request` is present.
struct PmItem {
  std::string name;
  std::optional<std::vector<PmItem>> item;
  std::optional<PmRequest> request;
  std::vector<PmEvent> event;
};
struct PmCollection {
  std::string name;
  std::vector<PmItem> item;
};

// ---- reading

// A text where null leaves the field as it is (absent, or the empty text).
template <class Field>
Result<void> read_text_unless_null(Reader& r, Field& field) {
  // A JSON null leaves the field untouched. A fresh std::string field therefore stays empty, and
  // an optional field stays none.
  return read_unless_null(r, field, [&] { return r.read_string(); });
}

// `expected` names the record in error texts, so header rows and body rows report under different
// names.
Result<PmParam> read_param(Reader& r, std::string_view expected) {
  PmParam p;
  auto seen = read_record(r, expected, {"key", "value", "disabled"}, [&](int field) -> Result<void> {
    // Indices follow the key list: 0 is key, 1 is value, and anything else can only be disabled.
    if (field < 2) return read_text_unless_null(r, field == 0 ? p.key : p.value);
    auto b = r.read_bool();
    TRY(b);
    p.disabled = *b;
    return {};
  });
  TRY(seen);
  // Index 0 is passed to require, so a row that lacks `key` fails the whole file.
  TRY(require(r, *seen, {"key", "value", "disabled"}, {0}));
  return p;
}

Result<std::vector<PmParam>> read_params(Reader& r, std::string_view expected) {
  return read_list<PmParam>(r, [&] { return read_param(r, expected); });
}

Result<PmKv> read_kv(Reader& r) { return read_key_value<PmKv>(r, "struct PostmanKv"); }

Result<PmAuth> read_auth(Reader& r) {
  PmAuth a;
  // The same list goes to read_record and to require, so the field indices in both places agree.
  const std::initializer_list<std::string_view> keys = {"type", "bearer", "basic", "apikey"};
  auto seen = read_record(r, "struct PostmanAuth", keys, [&](int field) -> Result<void> {
    if (field == 0) {
      auto s = r.read_string();
      TRY(s);
      a.type = std::move(*s);
      return {};
    }
    // Fields 1 to 3 select the bearer, basic or apikey list, in the order of `keys`.
    auto& slot = field == 1 ? a.bearer : field == 2 ? a.basic : a.apikey;
    auto kind = r.peek_kind();
    TRY(kind);
    if (*kind == Reader::Kind::object) {
      // The v2.0 form: one member per attribute.
      TRY(r.begin_object("a map"));
      while (true) {
        auto k = r.next_key();
        TRY(k);
        if (!*k) break;
        auto v = r.read_value();
        TRY(v);
        // Values of any JSON kind are kept. find_postman_kv later turns a non-text value into its
        // JSON text.
        slot.push_back({std::move(**k), std::move(*v)});
      }
      return {};
    }
    // The array form: each element must be a full key/value record, or the file fails.
    auto list = read_list<PmKv>(r, [&] { return read_kv(r); });
    TRY(list);
    slot = std::move(*list);
    return {};
  });
  TRY(seen);
  // Only `type` is required; every attribute list may be absent.
  TRY(require(r, *seen, keys, {0}));
  return a;
}

Result<PmBody> read_body(Reader& r) {
  PmBody b;
  // There is no require call, so every body key is optional. An empty object yields a body without
  // a mode, and convert_body ignores such a body.
  auto seen = read_record(r, "struct PostmanBody", {"mode", "raw", "urlencoded", "formdata", "graphql"},
                          [&](int field) -> Result<void> {
                            switch (field) {
                              case 0:
                              case 1:
                                return read_text_unless_null(r, field == 0 ? b.mode : b.raw);
                              case 2:
                              case 3: {
                                auto l = read_params(r, "struct PostmanParam");
                                TRY(l);
                                (field == 2 ? b.urlencoded : b.formdata) = std::move(*l);
                                return {};
                              }
                              default:
                                // A null `graphql` leaves graphql_query none. An object without
                                // `query` also leaves it none, because the inner optional starts
                                // empty.
                                return read_unless_null(r, b.graphql_query, [&]() -> Result<std::optional<std::string>> {
                                  std::optional<std::string> query;
                                  auto gseen = read_record(r, "struct PostmanGraphql", {"query"},
                                                           [&](int) { return read_text_unless_null(r, query); });
                                  TRY(gseen);
                                  return query;
                                });
                            }
                          });
  TRY(seen);
  return b;
}

// A text field of a buffered object: absent/null is none; another kind fails.
bool value_opt_string(const Json& v, std::optional<std::string>& out) {
  // A null leaves `out` unchanged instead of resetting it.
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Same rule for a plain string: a null keeps the current text, which is empty for a fresh PmParam.
bool value_string_or_empty(const Json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// This mirrors read_param for rows that were read as buffered JSON. A wrong kind for key, value or
// disabled, or a missing key, rejects the row; unknown keys are ignored.
std::optional<PmParam> param_from_value(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  PmParam p;
  bool has_key = false;
  for (const auto& [k, e] : v.items()) {
    if (k == "key") {
      has_key = true;
      if (!value_string_or_empty(e, p.key)) return std::nullopt;
    } else if (k == "value") {
      if (!value_string_or_empty(e, p.value)) return std::nullopt;
    } else if (k == "disabled") {
      if (!e.is_boolean()) return std::nullopt;
      p.disabled = e.get<bool>();
    }
  }
  if (!has_key) return std::nullopt;
  return p;
}

// If any query row is invalid, or `query` is not an array, the whole object is rejected, and
// read_url then reports the URL variant error.
std::optional<PmUrlObject> url_object_from_value(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  PmUrlObject u;
  for (const auto& [k, e] : v.items()) {
    if (k == "raw") {
      if (!value_opt_string(e, u.raw)) return std::nullopt;
    } else if (k == "protocol") {
      if (!value_opt_string(e, u.protocol)) return std::nullopt;
    } else if (k == "host") {
      if (!e.is_null()) u.host = e;
    } else if (k == "path") {
      if (!e.is_null()) u.path = e;
    } else if (k == "query") {
      if (!e.is_array()) return std::nullopt;
      for (const auto& q : e) {
        auto p = param_from_value(q);
        if (!p) return std::nullopt;
        u.query.push_back(std::move(*p));
      }
    }
  }
  return u;
}

// "{message} at line L column C" with the message replaced.
std::string replace_message(const std::string& error, std::string_view message) {
  auto at = error.rfind(" at line ");
  return std::string(message) + (at == std::string::npos ? std::string() : error.substr(at));
}

// Error texts for a URL or exec value that fits none of the forms the reader accepts.
constexpr std::string_view kUrlVariants = "data did not match any variant of untagged enum PostmanUrl";
constexpr std::string_view kExecVariants = "data did not match any variant of untagged enum PostmanExec";

// A URL that is not null: a text, or an object of the URL's parts.
Result<PmUrl> read_url(Reader& r) {
  // The whole URL value is read as a buffer with duplicate keys rejected. A duplicate-key error is
  // reworded to the URL variant message and keeps its position; any other read error passes
  // through unchanged.
  auto v = r.read_value(json::ParseOptions{.reject_duplicate_keys = true});
  if (!v) {
    if (v.error().starts_with("duplicate field")) return fail(replace_message(v.error(), kUrlVariants));
    return fail(v.error());
  }
  if (v->is_string()) return PmUrl(v->get<std::string>());
  auto obj = url_object_from_value(*v);
  if (!obj) return fail(r.error_here(kUrlVariants));
  return PmUrl(std::move(*obj));
}

// An array of texts is joined with newlines: ["a","b"] gives "a\nb", and [] gives an empty text
// that convert_scripts later skips as blank. A non-text element, or a value that is neither array
// nor text, fails the file.
Result<std::string> read_exec(Reader& r) {
  auto v = r.read_value();
  TRY(v);
  if (v->is_array()) {
    std::string text;
    bool first = true;
    for (const auto& line : *v) {
      if (!line.is_string()) return fail(r.error_here(kExecVariants));
      if (!first) text += '\n';
      first = false;
      text += line.get_ref<const std::string&>();
    }
    return text;
  }
  if (v->is_string()) return v->get<std::string>();
  return fail(r.error_here(kExecVariants));
}

Result<PmEvent> read_event(Reader& r) {
  PmEvent ev;
  // require is given indices {0, 1}, so both `listen` and `script` must appear, and the script
  // object must hold `exec`.
  auto seen = read_record(r, "struct PostmanEvent", {"listen", "script"}, [&](int field) -> Result<void> {
    if (field == 0) {
      auto s = r.read_string();
      TRY(s);
      ev.listen = std::move(*s);
      return {};
    }
    auto sseen = read_record(r, "struct PostmanScript", {"exec"}, [&](int) -> Result<void> {
      auto t = read_exec(r);
      TRY(t);
      ev.text = std::move(*t);
      return {};
    });
    TRY(sseen);
    TRY(require(r, *sseen, {"exec"}, {0}));
    return {};
  });
  TRY(seen);
  TRY(require(r, *seen, {"listen", "script"}, {0, 1}));
  return ev;
}

// No request key is required. A missing method keeps GET, and missing lists stay empty.
Result<PmRequest> read_request(Reader& r) {
  PmRequest q;
  auto seen = read_record(r, "struct PostmanRequest", {"method", "header", "url", "body", "auth"},
                          [&](int field) -> Result<void> {
                            switch (field) {
                              case 0: {
                                auto s = r.read_string();
                                TRY(s);
                                q.method = std::move(*s);
                                return {};
                              }
                              case 1: {
                                auto l = read_params(r, "struct PostmanHeader");
                                TRY(l);
                                q.header = std::move(*l);
                                return {};
                              }
                              case 2:
                                // A null url, body or auth leaves the optional none, so the
                                // matching conversion step does nothing.
                                return read_unless_null(r, q.url, [&] { return read_url(r); });
                              case 3:
                                return read_unless_null(r, q.body, [&] { return read_body(r); });
                              default:
                                return read_unless_null(r, q.auth, [&] { return read_auth(r); });
                            }
                          });
  TRY(seen);
  return q;
}

// Declared ahead because read_items and read_item call each other to descend into nested folders.
Result<PmItem> read_item(Reader& r);

Result<std::vector<PmItem>> read_items(Reader& r) {
  return read_list<PmItem>(r, [&] { return read_item(r); });
}

Result<PmItem> read_item(Reader& r) {
  PmItem it;
  const std::initializer_list<std::string_view> keys = {"name", "item", "request", "event"};
  auto seen = read_record(r, "struct PostmanItem", keys, [&](int field) -> Result<void> {
    switch (field) {
      case 0: {
        auto s = r.read_string();
        TRY(s);
        it.name = std::move(*s);
        return {};
      }
      case 1:
        // A null `item` leaves the list unset, so the entry is treated as a request when it has
        // one.
        return read_unless_null(r, it.item, [&] { return read_items(r); });
      case 2:
        return read_unless_null(r, it.request, [&] { return read_request(r); });
      default: {
        auto l = read_list<PmEvent>(r, [&] { return read_event(r); });
        TRY(l);
        it.event = std::move(*l);
        return {};
      }
    }
  });
  TRY(seen);
  TRY(require(r, *seen, keys, {0}));
  return it;
}

// `info` with its `name` is required. `item` may be absent, which gives an empty collection.
// r.finish() runs last, and its failure fails the file like any other read error.
Result<PmCollection> read_collection(std::string_view text) {
  Reader r(text);
  PmCollection c;
  auto seen = read_record(r, "struct PostmanCollection", {"info", "item"}, [&](int field) -> Result<void> {
    if (field == 1) {
      auto l = read_items(r);
      TRY(l);
      c.item = std::move(*l);
      return {};
    }
    auto iseen = read_record(r, "struct PostmanInfo", {"name"}, [&](int) -> Result<void> {
      auto s = r.read_string();
      TRY(s);
      c.name = std::move(*s);
      return {};
    });
    TRY(iseen);
    TRY(require(r, *iseen, {"name"}, {0}));
    return {};
  });
  TRY(seen);
  TRY(require(r, *seen, {"info", "item"}, {0}));
  TRY(r.finish());
  return c;
}

// ---- conversion

void enabled_pairs(const std::vector<PmParam>& rows, std::vector<KeyValue>& out) {
  // Disabled rows are dropped. Rows with empty keys are kept here, unlike in form_data_text.
  for (const auto& p : rows)
    if (!p.disabled) out.push_back({p.key, p.value});
}

std::string url_from_parts(const PmUrlObject& u) {
  std::string host;
  if (!u.host) return {};
  if (u.host->is_string()) {
    host = u.host->get<std::string>();
  } else if (u.host->is_array()) {
    bool first = true;
    for (const auto& e : *u.host) {
      if (!e.is_string()) continue;
      if (!first) host += '.';
      first = false;
      host += e.get_ref<const std::string&>();
    }
  } else {
    return {};
  }
  if (host.empty()) return {};
  std::string path;
  if (u.path && u.path->is_string()) {
    const auto& p = u.path->get_ref<const std::string&>();
    // A text path gets a leading slash when it lacks one, so "v1" becomes "/v1".
    path = p.starts_with('/') ? p : "/" + p;
  } else if (u.path && u.path->is_array()) {
    bool any = false;
    for (const auto& e : *u.path) {
      if (!e.is_string()) continue;
      path += '/';
      path += e.get_ref<const std::string&>();
      any = true;
    }
    // An array with no text elements contributes no path, so the URL ends at the host.
    if (!any) path.clear();
  }
  return (u.protocol ? *u.protocol : std::string("https")) + "://" + host + path;
}

void convert_url(const std::optional<PmUrl>& url, ImportRequest& out) {
  if (!url) return;
  // The URL keeps everything before the first '?'; with no '?', substr(0, npos) keeps the whole
  // text. The query string is parsed only when `take_params` is true.
  auto split = [&](const std::string& text, bool take_params) {
    auto q = text.find('?');
    out.url = text.substr(0, q);
    if (take_params && q != std::string::npos) out.params = split_query_pairs(std::string_view(text).substr(q + 1));
  };
  if (const auto* s = std::get_if<std::string>(&*url)) {
    split(*s, true);
    return;
  }
  const auto& obj = std::get<PmUrlObject>(*url);
  if (obj.raw && !obj.raw->empty()) {
    split(*obj.raw, obj.query.empty());
    if (!obj.query.empty()) enabled_pairs(obj.query, out.params);
    return;
  }
  // An empty or missing raw falls back to building the URL from protocol, host and path.
  out.url = url_from_parts(obj);
  enabled_pairs(obj.query, out.params);
}

// Each enabled row with a non-empty key becomes {"enabled":true,"key":...,"value":...} in a JSON
// array. With no such rows the text is empty, and convert_body leaves the body unset. The replace
// handler substitutes invalid UTF-8 instead of throwing.
std::string form_data_text(const std::vector<PmParam>& rows) {
  Json list = Json::array();
  for (const auto& p : rows) {
    if (p.disabled || p.key.empty()) continue;
    Json o = Json::object();
    o["enabled"] = true;
    o["key"] = p.key;
    o["value"] = p.value;
    list.push_back(std::move(o));
  }
  if (list.empty()) return {};
  return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void convert_body(const std::optional<PmBody>& body, ImportRequest& out) {
  if (!body || !body->mode) return;
  const std::string& mode = *body->mode;
  if (mode == "raw") {
    // An empty raw text leaves the body unset and sets no body type.
    if (body->raw && !body->raw->empty()) out.body = *body->raw;
  } else if (mode == "urlencoded") {
    std::string text;
    for (const auto& p : body->urlencoded) {
      if (p.disabled) continue;
      std::string piece = form_encode_keeping_references(p.key) + "=" + form_encode_keeping_references(p.value);
      // Pieces are joined with '&': enabled rows a=1 and b=2 give "a=1&b=2". If every row is
      // disabled, no body is set.
      text += text.empty() ? piece : "&" + piece;
    }
    if (!text.empty()) {
      out.body = std::move(text);
      out.body_type = "urlencoded";
    }
  } else if (mode == "formdata") {
    auto text = form_data_text(body->formdata);
    if (!text.empty()) {
      out.body = std::move(text);
      out.body_type = "form-data";
    }
  } else if (mode == "graphql") {
    // Only the query text becomes the body, and no body type is set for it.
    if (body->graphql_query && !body->graphql_query->empty()) out.body = *body->graphql_query;
  } else {
    // Any other mode is logged and its body dropped; the import itself still succeeds.
    log::warn(kPostmanTarget, "import_postman: unsupported request body mode '{}' dropped", mode);
  }
}

// The first attribute of that key: null is nothing, a text itself, anything else its JSON text.
std::optional<std::string> find_postman_kv(const std::vector<PmKv>& list, std::string_view name) {
  // Only the first attribute with the name counts, even when it is null. A non-text value such as
  // 42 yields "42".
  for (const auto& kv : list) {
    if (kv.key != name) continue;
    if (kv.value.is_null()) return std::nullopt;
    if (kv.value.is_string()) return kv.value.get<std::string>();
    return kv.value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return std::nullopt;
}

std::optional<request_auth::AuthConfig> convert_auth(const std::optional<PmAuth>& auth) {
  if (!auth) return std::nullopt;
  // A missing or null attribute becomes the empty text.
  auto get = [](const std::vector<PmKv>& l, std::string_view k) { return find_postman_kv(l, k).value_or(""); };
  if (auth->type == "bearer") return request_auth::AuthBearer{get(auth->bearer, "token")};
  if (auth->type == "basic") return request_auth::AuthBasic{get(auth->basic, "username"), get(auth->basic, "password")};
  if (auth->type == "apikey") {
    auto in = find_postman_kv(auth->apikey, "in");
    // The third value is false only when `in` is exactly "query"; a missing `in` or any other text
    // gives true.
    return request_auth::AuthApiKey{get(auth->apikey, "key"), get(auth->apikey, "value"), !(in && *in == "query")};
  }
  return std::nullopt;
}

// The trimmed prerequest and test scripts of a node (a later event of one kind wins; blank ones
// are skipped), stored behind the compatibility layer.
template <class Node>
void convert_scripts(const std::vector<PmEvent>& events, Node& out) {
  // Events are applied in order, so a later script of the same kind replaces an earlier one.
  // Listeners other than prerequest and test are ignored.
  for (const auto& ev : events) {
    auto trimmed = text::trim(ev.text);
    if (trimmed.empty()) continue;
    if (ev.listen == "prerequest") out.pre_script = std::string(trimmed);
    else if (ev.listen == "test") out.post_script = std::string(trimmed);
  }
  // The prefix is set only when at least one script was kept.
  if (out.pre_script || out.post_script) out.script_prefix = postman_script_prefix();
}

ImportRequest convert_request(std::string name, const PmRequest& req, const std::vector<PmEvent>& events) {
  ImportRequest out;
  out.name = std::move(name);
  out.method = to_upper_full(req.method);
  convert_url(req.url, out);
  enabled_pairs(req.header, out.headers);
  convert_body(req.body, out);
  out.auth = convert_auth(req.auth);
  convert_scripts(events, out);
  return out;
}

// Appends the converted items to one level: a folder item (one with an `item` list) or an item
// without a request becomes a folder, any other a request.
void convert_items(std::vector<PmItem>& items, std::vector<ImportFolder>& folders,
                   std::vector<ImportRequest>& requests) {
  std::size_t folder_count = 0;
  // Folders are counted first so that both vectors are reserved once. items.size() - folder_count
  // cannot underflow, because each item adds at most one to the count.
  for (const auto& item : items) folder_count += item.item || !item.request ? 1 : 0;
  folders.reserve(folders.size() + folder_count);
  requests.reserve(requests.size() + items.size() - folder_count);
  for (auto& item : items) {
    // An entry is a request only when it has no item list and does have a request. A request that
    // also carries an item list becomes a folder, and its request is dropped.
    if (!item.item && item.request) {
      requests.push_back(convert_request(std::move(item.name), *item.request, item.event));
      continue;
    }
    ImportFolder& f = folders.emplace_back();
    f.name = std::move(item.name);
    // An entry with neither an item list nor a request becomes an empty folder, and its events are
    // not converted.
    if (!item.item) continue;
    // Recurses into the child level before the folder's own scripts are set.
    convert_items(*item.item, f.folders, f.requests);
    convert_scripts(item.event, f);
  }
}

}  // namespace

// Example: "a=1&&b&=x" yields {a,1} and {b,""}. Empty pieces and pieces with an empty key are
// dropped, and no percent-decoding is done.
std::vector<KeyValue> split_query_pairs(std::string_view query) {
  std::vector<KeyValue> out;
  std::size_t start = 0;
  // Using <= lets the piece after the last '&' be read. An empty query gives one empty piece,
  // which is dropped.
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    auto piece = query.substr(start, end - start);
    auto eq = piece.find('=');
    std::string_view key = eq == std::string_view::npos ? piece : piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (!key.empty()) out.push_back({std::string(key), std::string(value)});
    // After the final piece `end` is query.size(), so start moves past the size and the loop ends.
    start = end + 1;
  }
  return out;
}

Result<ImportTree> parse_postman_collection(std::string_view text) {
  auto c = read_collection(text);
  // Every read failure, wherever it occurs in the tree, gets the same prefix.
  if (!c) return fail("Invalid Postman collection: " + c.error());
  ImportTree tree;
  tree.name = std::move(c->name);
  convert_items(c->item, tree.folders, tree.requests);
  return tree;
}

Result<ImportEnvironment> parse_postman_environment(std::string_view text) {
  Reader r(text);
  ImportEnvironment env;
  struct Value_ {
    std::string key, value, type;
    bool enabled = true;
  };
  // Only `key` is required. `enabled` defaults to true, and a null value keeps the empty text.
  auto read_value = [&]() -> Result<Value_> {
    Value_ v;
    const std::initializer_list<std::string_view> keys = {"key", "value", "enabled", "type"};
    auto seen = read_record(r, "struct PostmanEnvValue", keys, [&](int field) -> Result<void> {
      if (field == 2) {
        auto b = r.read_bool();
        TRY(b);
        v.enabled = *b;
        return {};
      }
      if (field == 1) return read_text_unless_null(r, v.value);
      auto s = r.read_string();
      TRY(s);
      (field == 0 ? v.key : v.type) = std::move(*s);
      return {};
    });
    TRY(seen);
    TRY(require(r, *seen, keys, {0}));
    return v;
  };
  auto read_file = [&]() -> Result<void> {
    auto seen = read_record(r, "struct PostmanEnvironmentFile", {"name", "values"}, [&](int field) -> Result<void> {
      if (field == 0) {
        auto s = r.read_string();
        TRY(s);
        env.name = std::move(*s);
        return {};
      }
      auto l = read_list<Value_>(r, read_value);
      TRY(l);
      for (auto& v : *l) {
        // Disabled entries and entries with empty keys are skipped. A type of "secret" marks the
        // variable as secret.
        if (!v.enabled || v.key.empty()) continue;
        env.vars.push_back({std::move(v.key), std::move(v.value), v.type == "secret"});
      }
      return {};
    });
    TRY(seen);
    TRY(require(r, *seen, {"name", "values"}, {0}));
    // finish runs inside read_file so that a failure there also gets the environment error prefix.
    return r.finish();
  };
  auto done = read_file();
  if (!done) return fail("Invalid Postman environment: " + done.error());
  return env;
}

}  // namespace korvelan::importers
