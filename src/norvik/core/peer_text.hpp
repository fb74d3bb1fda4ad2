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

// `text` with control characters removed (C0 below 0x20, DEL 0x7F, and the
// C1 controls U+0080 to U+009F), every byte that begins no well-formed UTF-8
// sequence replaced by U+FFFD (so the result is well-formed UTF-8 and counts
// invalid text byte by byte), every occurrence of each non-empty entry of
// `secrets` (the client's token, key or secret, in each form it was sent:
// pass the percent-encoded form too) replaced by "***", and cut after
// kPeerTextLimit characters with "…" appended. Printable text, non-ASCII
// included, is kept as it is. Safe from any thread.
std::string peer_text_for_log(std::string_view text, std::span<const std::string> secrets = {});

}  // namespace norvik::core
