#pragma once
// The frames between the script engine and its worker process (korvelan-script-worker), over one
// stream socket. Both sides are built from this tree, so the format is private: little-endian
// integers, texts as a 64-bit length and the bytes.
//
//   worker -> engine, once at start:   Ready
//   engine -> worker, per run:         Job
//   worker -> engine, per run:         Reply (then the worker exits when Reply::retire is set)
//
// Sending never raises SIGPIPE; reading stops at the deadline given.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvelan::scripts::wire {

struct Ready {
  std::uint64_t baseline_bytes = 0;  // the worker's resident size when it became ready
  std::uint64_t data_limit = 0;      // the RLIMIT_DATA it runs under
};

struct Job {
  std::uint32_t budget_ms = 2000;
  std::string source;                                      // evaluated as one script
  std::vector<std::pair<std::string, std::string>> globals;  // string globals defined first
};

enum class Outcome : std::uint8_t {
  value = 0,           // text: the string value of the evaluation
  error = 1,           // text: the raw error text of the thrown value
  globals_failed = 2,  // an input global could not be defined
  setup_failed = 3,    // the realm could not be created
  time_limit = 4,      // the interrupt ended the run at its deadline
  memory_limit = 5,    // the run grew past its limit or the engine ran out of memory
};

struct Reply {
  Outcome outcome = Outcome::error;
  std::string text;
  std::uint64_t peak_bytes = 0;  // the worker's peak resident size so far
  bool retire = false;           // the worker exits after this reply
};

// A job as the worker receives it: the fields are views into `body`.
struct ReceivedJob {
  std::unique_ptr<std::string> body;
  std::uint32_t budget_ms = 0;
  std::string_view source;
  std::vector<std::pair<std::string_view, std::string_view>> globals;
};

bool send_ready(int fd, const Ready& r);
bool send_job(int fd, const Job& j);
bool send_reply(int fd, const Reply& r);

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Each reader returns nothing on end of stream, a read error, a malformed frame or the deadline.
std::optional<Ready> read_ready(int fd, Deadline deadline);
std::optional<ReceivedJob> read_job(int fd);
std::optional<Reply> read_reply(int fd, Deadline deadline);

}  // namespace korvelan::scripts::wire
