// The sync client's transport over the program's HTTP engine (platform/http): one client with
// its own connection pool; each call waits for its answer on the caller's thread.
#include <fmt/format.h>

#include "platform/http/http.hpp"
#include "sync/transport.hpp"

namespace korvelan::sync {
namespace {

// The status, and the body up to the cap (a success body only when it is wanted).
class Collect final : public http::ResponseHandler {
 public:
  Collect(std::size_t cap, bool read_success_body) : cap_(cap), read_success_body_(read_success_body) {}

  void on_head(const http::Head& head) override {
    status = head.status;
    headed = true;
  }
  bool on_data(std::string_view chunk) override {
    if (!read_success_body_ && status >= 200 && status <= 299) return false;
    if (body.size() + chunk.size() > cap_) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  }
  void on_complete(std::expected<void, http::Error> r) override { result = std::move(r); }

  std::uint16_t status = 0;
  bool headed = false;
  bool too_large = false;
  std::string body;
  std::expected<void, http::Error> result;

 private:
  std::size_t cap_;
  bool read_success_body_;
};

class HttpTransport final : public ApiTransport {
 public:
  HttpTransport(TransportOptions o, std::shared_ptr<http::Client> client) : o_(std::move(o)), client_(std::move(client)) {}

  Result<ApiResponse> send(const ApiRequest& req, bool read_body) override {
    http::Request out;
    out.method = req.method;
    out.url = req.url;
    for (const auto& [k, v] : req.headers) {
      for (unsigned char c : v) {
        if ((c < 0x20 && c != '\t') || c == 0x7f)
          return fail(fmt::format("builder error: invalid header value for {}", k));
      }
      out.headers.emplace_back(k, v);
    }
    if (!o_.user_agent.empty()) out.headers.emplace_back("User-Agent", o_.user_agent);
    // The engine decodes all three; this is the offer's text the sync client has always sent.
    out.headers.emplace_back("Accept-Encoding", "gzip, deflate, br");
    if (req.method == "POST") out.body = req.body.value_or(std::string());
    // The time bound covers the whole exchange; redirects stay within the engine's ten hops and
    // credentials never follow one to another origin.
    out.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(o_.timeout);

    Collect collect(o_.max_body_bytes, read_body);
    client_->perform(std::move(out), collect);
    if (!collect.headed) {
      const std::string why = collect.result ? std::string("the server sent no response head") : collect.result.error().message;
      return fail(fmt::format("error sending request for url ({}): {}", req.url, why));
    }
    ApiResponse answer;
    answer.status = collect.status;
    if (collect.too_large)
      answer.body = fail(fmt::format("response body larger than {} bytes", o_.max_body_bytes));
    else if (!collect.result)
      answer.body = fail(fmt::format("error reading response body: {}", collect.result.error().message));
    else
      answer.body = std::move(collect.body);
    return answer;
  }

 private:
  TransportOptions o_;
  std::shared_ptr<http::Client> client_;
};

}  // namespace

Result<std::shared_ptr<ApiTransport>> make_http_transport(const TransportOptions& options) {
  auto client = http::Client::create({});
  TRY_CTX("client build failed", client);
  return std::shared_ptr<ApiTransport>(std::make_shared<HttpTransport>(options, std::move(*client)));
}

}  // namespace korvelan::sync
