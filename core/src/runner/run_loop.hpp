#pragma once
// The per-request loop of a collection run: requests strictly in order, each with its own
// variable map (the run's variables overlaid by its folder variables), one cookie jar for the
// whole run and one HTTP client per client key (chosen certificate entry, verification flag).
// Stopping `cancel` leaves the requests not yet started unrun and ends the exchange in flight.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/src/http/client_cert.hpp"
#include "platform/base/result.hpp"
#include "platform/http/http.hpp"
#include "runner/executor.hpp"
#include "runner/records.hpp"

namespace korvelan::runner {

struct RunHooks {
  // Before request `index` of the run starts.
  std::function<void(std::size_t index, const CollectionRequest& request)> on_start;
  // After a request ended, with its item.
  std::function<void(const CollectionRunItem& item)> on_result;
  // A new client for the chosen entry (none: no entry) and verification flag.
  std::function<Result<std::shared_ptr<http::Client>>(const http::ClientCertMaterial* entry, bool verify)> build_client;
  ExecHooks exec;
};

// Runs `requests` (ids in the same order) from `start` variables and returns the run's result;
// `request_ids` of the result is `ids` whole, also when a cancel left requests unrun.
boost::asio::awaitable<CollectionRunResult> run_requests(std::vector<std::int64_t> ids,
                                                         std::vector<CollectionRequest> requests, VariableMap start,
                                                         std::vector<http::ClientCertMaterial> certs,
                                                         std::stop_token cancel, RunHooks hooks);

}  // namespace korvelan::runner
