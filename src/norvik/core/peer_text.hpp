#pragma once
// Text that a peer sent (a WebSocket close reason, a stream's "error"
// message, a server's answer) goes into log lines only through
// peer_text_for_log(): a server that echoes the request could otherwise put
// the client's own credentials into the log, and control characters or a
// huge text could forge or flood log lines.

#include <span>
#include <string>
#include <string_view>

namespace norvik::core {

// The most characters (code points) of peer text a log line carries.
inline constexpr std::size_t kPeerTextLimit = 200;

// `text` with ASCII control characters (below 0x20, and 0x7F) removed, every
// occurrence of each non-empty entry of `secrets` (the client's token, key or
// secret, in each form it was sent: pass the percent-encoded form too)
// replaced by "***", and cut after kPeerTextLimit characters with "…"
// appended. Invalid UTF-8 is counted byte by byte. Safe from any thread.
std::string peer_text_for_log(std::string_view text, std::span<const std::string> secrets = {});

}  // namespace norvik::core
