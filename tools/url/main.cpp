// korvelan-url: reads JSON lines {"input": text, "base": text or null} on stdin and writes one
// JSON line per input with the parsed components (the field names of the web-platform-tests
// URL data) or the parse failure. A test tool for the URL parser.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/url/url.hpp"

namespace {

using nlohmann::ordered_json;
namespace url = korvelan::url;

ordered_json failure(std::string text) {
  ordered_json j;
  j["ok"] = false;
  j["error"] = std::move(text);
  return j;
}

ordered_json describe(const url::Url& u) {
  ordered_json j;
  j["ok"] = true;
  j["href"] = u.href();
  j["protocol"] = u.scheme() + ":";
  j["username"] = u.username();
  j["password"] = u.password();
  std::string hostname(u.host_text());
  j["host"] = u.port() ? hostname + ":" + std::to_string(*u.port()) : hostname;
  j["hostname"] = hostname;
  j["port"] = u.port() ? std::to_string(*u.port()) : "";
  j["pathname"] = u.path();
  j["search"] = u.query() && !u.query()->empty() ? "?" + *u.query() : "";
  j["hash"] = u.fragment() && !u.fragment()->empty() ? "#" + *u.fragment() : "";
  return j;
}

ordered_json handle(const std::string& line) {
  auto parsed = korvelan::json::parse(line);
  if (!parsed) return failure("bad request line: " + parsed.error());
  ordered_json& request = *parsed;
  if (!request.is_object() || !request.contains("input") || !request["input"].is_string())
    return failure("bad request line");
  const std::string input = request["input"].get<std::string>();
  const auto base_it = request.find("base");
  if (base_it == request.end() || base_it->is_null()) {
    auto u = url::Url::parse(input);
    return u ? describe(*u) : failure(std::string(url::error_text(u.error())));
  }
  if (!base_it->is_string()) return failure("bad request line");
  auto base = url::Url::parse(base_it->get<std::string>());
  if (!base) return failure("base: " + std::string(url::error_text(base.error())));
  auto u = url::Url::parse(input, *base);
  return u ? describe(*u) : failure(std::string(url::error_text(u.error())));
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::cout << korvelan::json::dump(handle(line)) << '\n';
  }
  std::cout.flush();
  return 0;
}
