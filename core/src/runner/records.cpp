/*
 * Writes the run records as nlohmann::ordered_json, so keys appear in the order they are assigned.
 * Absent optionals become JSON null. Headers and variables come out sorted by key, following the
 * std::map they are stored in. Test results are written by scripts::to_json.
 */
#include "runner/records.hpp"

#include "scripts/records.hpp"

namespace korvelan::runner {

nlohmann::ordered_json to_json(const ExecResponse& r) {
  nlohmann::ordered_json o;
  o["status"] = r.status;
  o["status_text"] = r.status_text;
  o["body"] = r.body;
  // Starting from object() makes an empty header map write {} rather than null.
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (const auto& [k, v] : r.headers) headers[k] = v;
  o["headers"] = std::move(headers);
  o["duration_ms"] = r.duration_ms;
  o["is_event_stream"] = r.is_event_stream;
  o["event_stream_data"] = r.event_stream_data ? nlohmann::ordered_json(*r.event_stream_data) : nullptr;
  return o;
}

nlohmann::ordered_json to_json(const CollectionRunItem& item) {
  nlohmann::ordered_json o;
  o["name"] = item.name;
  o["response"] = item.response ? to_json(*item.response) : nlohmann::ordered_json(nullptr);
  o["error"] = item.error ? nlohmann::ordered_json(*item.error) : nullptr;
  // Starting from array() makes no tests write [] rather than null.
  nlohmann::ordered_json tests = nlohmann::ordered_json::array();
  for (const auto& t : item.test_results) tests.push_back(scripts::to_json(t));
  o["test_results"] = std::move(tests);
  return o;
}

nlohmann::ordered_json to_json(const CollectionRunResult& result) {
  nlohmann::ordered_json o;
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& i : result.results) items.push_back(to_json(i));
  o["results"] = std::move(items);
  // Written as {} when nothing changed.
  nlohmann::ordered_json env = nlohmann::ordered_json::object();
  for (const auto& [k, v] : result.env_changes) env[k] = v;
  o["env_changes"] = std::move(env);
  nlohmann::ordered_json cookies = nlohmann::ordered_json::array();
  // Only name, value, domain and path are written for each cookie.
  for (const auto& c : result.cookies)
    cookies.push_back(nlohmann::ordered_json{{"name", c.name}, {"value", c.value}, {"domain", c.domain}, {"path", c.path}});
  o["cookies"] = std::move(cookies);
  o["request_ids"] = result.request_ids;
  return o;
}

}  // namespace korvelan::runner
