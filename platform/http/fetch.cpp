// fetch: a whole response collected in memory.
#include <fmt/format.h>

#include "platform/http/engine.hpp"

namespace korvelan::http {

namespace {

// Collects the final head and the body into one Response and hands it to `done` once, from
// on_complete. When the size limit is hit, on_data only records that fact. The error is built
// later, in on_complete.
class Collector : public ResponseHandler {
 public:
  Collector(std::size_t max, std::move_only_function<void(std::expected<Response, Error>)> done)
      : max_(max), done_(std::move(done)) {}
  void on_head(const Head& head) override { response_.head = head; }
  bool on_data(std::string_view chunk) override {
    // The limit is checked before anything is appended, so a refused chunk adds nothing. Example:
    // with max 10 and 8 bytes held, a 3-byte chunk gives 11 > 10 and is refused, while a 2-byte
    // chunk that reaches exactly 10 is kept.
    if (response_.body.size() + chunk.size() > max_) {
      too_large_ = true;
      return false;
    }
    response_.body.append(chunk);
    return true;
  }
  void on_complete(std::expected<void, Error> result) override {
    // This is checked before `result` because returning false from on_data ends the transfer as a
    // success. Without this branch the cut body would reach `done` as a whole response.
    if (too_large_) {
      Error e = make_error(ErrorKind::body, fmt::format("response body exceeded {} bytes", max_));
      e.after_head = true;
      done_(std::unexpected(std::move(e)));
    } else if (!result) {
      done_(std::unexpected(std::move(result.error())));
    } else {
      done_(std::move(response_));
    }
  }

 private:
  std::size_t max_;
  std::move_only_function<void(std::expected<Response, Error>)> done_;
  Response response_;
  bool too_large_ = false;
};

}  // namespace

void fetch(Client& client, Request request, std::size_t max_body,
           std::move_only_function<void(std::expected<Response, Error>)> done, std::stop_token stop) {
  client.send(std::move(request), std::make_shared<Collector>(max_body, std::move(done)), std::move(stop));
}

std::expected<Response, Error> fetch_blocking(Client& client, Request request, std::size_t max_body,
                                              std::stop_token stop) {
  std::optional<std::expected<Response, Error>> out;
  // `out` is captured by reference. It is filled because perform returns only after the handler
  // has heard on_complete, which makes the dereference below valid.
  Collector collector(max_body, [&out](std::expected<Response, Error> r) { out = std::move(r); });
  client.perform(std::move(request), collector, std::move(stop));
  return std::move(*out);
}

}  // namespace korvelan::http
