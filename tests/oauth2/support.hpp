#pragma once
// What the OAuth2 tests share: running an awaitable to completion, a fresh database, and a raw
// HTTP client for the loopback listener.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <future>
#include <memory>
#include <string>

#include "db/connection.hpp"
#include "db/schema.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/files.hpp"

namespace korvelan::test_oauth2 {

// Runs `work` on the shared runtime and waits for its value.
template <class T>
T run_sync(boost::asio::awaitable<T> work) {
  auto done = std::make_shared<std::promise<T>>();
  auto fut = done->get_future();
  boost::asio::co_spawn(runtime::global().executor(), std::move(work), [done](std::exception_ptr e, T v) {
    if (e) done->set_exception(e);
    else done->set_value(std::move(v));
  });
  return fut.get();
}

// A database file with the full schema, in a folder of the running test.
class TestDb {
 public:
  TestDb() : dir_("korvelan-oauth2-", true) {
    auto conn = db::open_database(dir_ / "korvelan.db");
    EXPECT_TRUE(conn) << conn.error();
    EXPECT_TRUE(db::init_schema(*conn));
    db_ = std::make_shared<db::DbMutex>(std::move(*conn));
  }
  db::DbMutex& mutex() { return *db_; }
  std::shared_ptr<db::DbMutex> shared() { return db_; }
  db::Connection& conn_unlocked() { return **db_->lock(); }
  // One text column of one row, "NULL" for NULL, "<none>" without a row.
  std::string text(const std::string& sql) {
    auto g = db_->lock();
    auto r = (*g)->query_row<std::string>(sql, {}, [](const db::Row& row) -> Result<std::string> {
      auto v = row.get<std::optional<std::string>>(0);
      TRY(v);
      return v->value_or("NULL");
    });
    return r ? *r : "<none>";
  }

 private:
  test_support::TempDir dir_;
  std::shared_ptr<db::DbMutex> db_;
};

// Connects to 127.0.0.1:port, sends `request` (optionally closing the write side), reads until
// the peer closes and gives everything received.
inline std::string raw_exchange(std::uint16_t port, const std::string& request, bool shut_write = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "<connect failed>";
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (shut_write) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[1024];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The port of a redirect URI "http://host:port/..."
inline std::uint16_t port_of(const std::string& uri) {
  const auto start = uri.find(':', 7) + 1;
  return static_cast<std::uint16_t>(std::stoi(uri.substr(start)));
}

}  // namespace korvelan::test_oauth2
