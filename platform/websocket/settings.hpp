#pragma once
// Fixed values of the WebSocket client.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace korvelan::websocket::settings {

// Largest incoming message and largest incoming frame (100 MiB).
inline constexpr std::uint64_t kMaxMessageBytes = 104'857'600;
// Longest URL the opening request accepts.
inline constexpr std::size_t kMaxUrlBytes = 65'534;
// How long a closing connection waits for the peer (its close frame, the end of the TCP stream)
// before the socket is shut without it.
inline constexpr std::chrono::milliseconds kCloseWait{5000};
// Bound of the whole opening (connection, proxy tunnel, TLS and the opening handshake) when the
// request sets no timeout of its own.
inline constexpr std::chrono::milliseconds kOpenTimeout{30000};
// Longest close reason a close frame can carry (125 payload bytes less the two-byte code).
inline constexpr std::size_t kMaxCloseReasonBytes = 123;

}  // namespace korvelan::websocket::settings
