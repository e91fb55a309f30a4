#pragma once
// Collection runs for the UI: run_collection runs saved requests of a workspace in the given
// order and answers with the whole result; cancel_collection_run stops a run before its next
// request. Progress goes out as "collection-run" events, one "start" and one "result" per request.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/app_handle.hpp"
#include "platform/base/result.hpp"
#include "runner/records.hpp"

namespace korvelan::context {
class AppState;
}
namespace korvelan::dispatch {
class Dispatcher;
}

namespace korvelan::commands::collection {

inline constexpr std::string_view kCollectionRunEvent = "collection-run";

// {"token","index","requestId","phase","name","result"}
nlohmann::ordered_json run_event_payload(std::uint64_t token, std::uint64_t index, std::int64_t request_id,
                                         std::string_view phase, std::string_view name,
                                         const runner::CollectionRunItem* result);

// What reports finished requests: the event sink, the run token, the shared result counter and
// the run's request ids.
struct RunProgress {
  std::shared_ptr<dispatch::AppHandle> app;
  std::uint64_t token = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<const std::vector<std::int64_t>> ids;
};
void report_run_progress(const RunProgress& progress, const runner::CollectionRunItem& item);

// The whole run: load, OAuth2 tokens, registration, certificates, the requests, unregistration.
boost::asio::awaitable<Result<runner::CollectionRunResult>> run_collection_loop(
    context::AppState& state, std::shared_ptr<dispatch::AppHandle> app, std::int64_t workspace_id,
    std::vector<std::int64_t> request_ids, std::map<std::string, std::string> env_vars, std::uint64_t run_token);

// Commands.
boost::asio::awaitable<Result<runner::CollectionRunResult>> run_collection(
    std::int64_t workspace_id, std::vector<std::int64_t> request_ids, std::map<std::string, std::string> env_vars,
    std::uint64_t run_token, context::AppState& state, std::shared_ptr<dispatch::AppHandle> app);
void cancel_collection_run(std::uint64_t run_token, context::AppState& state);

void register_collection_commands(dispatch::Dispatcher& d);

}  // namespace korvelan::commands::collection
