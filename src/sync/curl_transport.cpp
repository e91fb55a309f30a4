// The sync client's transport over a libcurl easy handle per call. It stands in until the
// program's HTTP engine (platform/http) is available to the sync code.
#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

#include "sync/transport.hpp"

namespace korvelan::sync {
namespace {

struct Sink {
  std::string body;
  std::size_t cap = 0;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  if (s->body.size() + len > s->cap) {
    s->too_large = true;
    return 0;  // aborts the transfer
  }
  s->body.append(data, len);
  return len;
}

class CurlTransport final : public ApiTransport {
 public:
  explicit CurlTransport(TransportOptions o) : o_(std::move(o)) {}

  Result<ApiResponse> send(const ApiRequest& req, bool) override {
    CURL* h = curl_easy_init();
    if (!h) return fail("client build failed: curl_easy_init");
    struct Cleanup {
      CURL* h;
      curl_slist* headers = nullptr;
      ~Cleanup() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(h);
      }
    } cleanup{h};
    Sink sink;
    sink.cap = o_.max_body_bytes;
    char errbuf[CURL_ERROR_SIZE] = {0};
    for (const auto& [k, v] : req.headers) {
      for (unsigned char c : v) {
        if ((c < 0x20 && c != '\t') || c == 0x7f)
          return fail(fmt::format("builder error: invalid header value for {}", k));
      }
      cleanup.headers = curl_slist_append(cleanup.headers, fmt::format("{}: {}", k, v).c_str());
    }
    cleanup.headers = curl_slist_append(cleanup.headers, "Accept: */*");
    cleanup.headers = curl_slist_append(cleanup.headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Authorization never follows a redirect to another host, port or scheme.
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, o_.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate, br");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o_.timeout.count() * 1000));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, cleanup.headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (req.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body ? req.body->data() : "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body ? req.body->size() : 0));
    } else if (req.method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    const std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc != CURLE_OK && status == 0)
      return fail(fmt::format("error sending request for url ({}): {}", req.url, why));
    ApiResponse out;
    out.status = static_cast<std::uint16_t>(status);
    if (sink.too_large)
      out.body = fail(fmt::format("response body larger than {} bytes", o_.max_body_bytes));
    else if (rc != CURLE_OK)
      out.body = fail(fmt::format("error reading response body: {}", why));
    else
      out.body = std::move(sink.body);
    return out;
  }

 private:
  TransportOptions o_;
};

}  // namespace

Result<std::shared_ptr<ApiTransport>> make_curl_transport(const TransportOptions& options) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::shared_ptr<ApiTransport>(std::make_shared<CurlTransport>(options));
}

}  // namespace korvelan::sync
