#pragma once
// A response read for its status, and its body only where the caller wants one.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/http/http.hpp"

namespace korvelan::commands::updater {

// The error text of a request that got no response head.
std::string send_error_text(const std::string& url, const std::expected<void, http::Error>& r);

class Answer final : public http::ResponseHandler {
 public:
  // `want_body(status)` decides after the head whether the body is read; at most `cap` bytes.
  Answer(std::size_t cap, std::function<bool(std::uint16_t)> want_body,
         std::function<void(Answer&, std::expected<void, http::Error>)> done)
      : cap_(cap), want_body_(std::move(want_body)), done_(std::move(done)) {}

  void on_head(const http::Head& head) override {
    status = head.status;
    exact_length = head.exact_length;
    reading_ = want_body_(status);
  }
  bool on_data(std::string_view chunk) override {
    if (!reading_) return false;
    if (body.size() + chunk.size() > cap_) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  }
  void on_complete(std::expected<void, http::Error> r) override {
    auto done = std::move(done_);
    done(*this, std::move(r));
  }

  std::uint16_t status = 0;  // 0: no response head
  std::optional<std::uint64_t> exact_length;
  std::string body;
  bool too_large = false;

 private:
  std::size_t cap_;
  std::function<bool(std::uint16_t)> want_body_;
  std::function<void(Answer&, std::expected<void, http::Error>)> done_;
  bool reading_ = false;
};

}  // namespace korvelan::commands::updater
