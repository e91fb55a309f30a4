/*
 * Runs a list of saved requests in order, sharing one run variable map, one cookie jar and a cache
 * of HTTP clients. For each request it checks the URL, picks a client certificate for the host and
 * port, reuses or builds a client keyed by that certificate entry and the verification flag, then
 * awaits execute_http_request with the folder variables layered on top. Script variable changes
 * flow back into the run variables; folder variables do not. At the end, the variables that differ
 * from the starting ones, the jar's cookies and the ids form the result.
 */
#include "runner/run_loop.hpp"

#include <optional>
#include <string>
#include <tuple>

#include "core/src/http/send_parts.hpp"

namespace korvelan::runner {
namespace {

// Entry host and port (none: no entry chosen), and the verification flag.
struct ClientKey {
  std::optional<std::pair<std::string, std::optional<std::uint16_t>>> entry;
  bool verify = true;
  bool operator==(const ClientKey&) const = default;
};

}  // namespace

boost::asio::awaitable<CollectionRunResult> run_requests(std::vector<std::int64_t> ids,
                                                         std::vector<CollectionRequest> requests, VariableMap start,
                                                         std::vector<http::ClientCertMaterial> certs,
                                                         std::stop_token cancel, RunHooks hooks) {
  VariableMap run_vars = start;
  std::vector<cookies::JarCookie> jar;
  // A vector searched linearly, because ClientKey defines only equality; requests with equal keys
  // share one client.
  std::vector<std::pair<ClientKey, std::shared_ptr<http::Client>>> clients;
  CollectionRunResult result;
  // The cancel token also goes to the exchange, so stopping ends a request already in flight as
  // well as the loop.
  hooks.exec.stop = cancel;
  result.results.reserve(requests.size());

  for (std::size_t i = 0; i < requests.size(); ++i) {
    // After a stop, the remaining requests get no item at all.
    if (cancel.stop_requested()) break;
    const CollectionRequest& req = requests[i];
    if (hooks.on_start) hooks.on_start(i, req);

    // A URL that cannot be sent gets no certificate and no cookies.
    if (auto problem = http::url_problem(req.url)) {
      CollectionRunItem item;
      item.name = req.name;
      item.error = std::move(*problem);
      if (hooks.on_result) hooks.on_result(item);
      result.results.push_back(std::move(item));
      continue;
    }
    const http::ClientCertMaterial* entry = nullptr;
    // A URL without a host and port selects no certificate.
    if (auto hp = http::url_host_port(req.url)) entry = http::select_client_cert(certs, hp->host, hp->port);
    ClientKey key;
    if (entry) key.entry.emplace(entry->host, entry->port);
    key.verify = req.ssl_verify;
    std::shared_ptr<http::Client> client;
    for (const auto& [k, c] : clients)
      if (k == key) client = c;
    if (!client) {
      // Without a builder the item error is "Failed to build HTTP client: no client builder". A
      // failed build is not cached, so the next request with the same key tries again.
      auto built = hooks.build_client ? hooks.build_client(entry, req.ssl_verify)
                                      : Result<std::shared_ptr<http::Client>>(fail("no client builder"));
      if (!built) {
        CollectionRunItem item;
        item.name = req.name;
        item.error = "Failed to build HTTP client: " + built.error();
        if (hooks.on_result) hooks.on_result(item);
        result.results.push_back(std::move(item));
        continue;
      }
      client = *built;
      clients.emplace_back(key, client);
    }

    // Folder variables override the run variables for this request only, and only script changes
    // flow back. Example: run x=1, folder x=2, a script sets y=3 — the run gets y=3 and x stays 1.
    VariableMap vars = run_vars;
    for (const auto& [k, v] : req.folder_vars) vars.insert_or_assign(k, v);
    VariableMap changes;
    auto item = co_await execute_http_request(req, vars, changes, jar, *client, hooks.exec);
    for (auto& [k, v] : changes) run_vars.insert_or_assign(k, std::move(v));
    if (hooks.on_result) hooks.on_result(item);
    result.results.push_back(std::move(item));
  }

  // Keys that are new or have a different value are reported, e.g. start {a:1} and end {a:1, b:2}
  // give {b:2}; a key set back to its starting value is not reported.
  for (const auto& [k, v] : run_vars) {
    auto it = start.find(k);
    if (it == start.end() || it->second != v) result.env_changes.emplace(k, v);
  }
  for (const auto& c : jar) result.cookies.push_back(RunCookie{c.name, c.value, c.domain, c.path});
  result.request_ids = std::move(ids);
  co_return result;
}

}  // namespace korvelan::runner
