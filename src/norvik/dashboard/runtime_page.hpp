#pragma once
// The dashboard's one page (internal to norvik.dashboard.runtime), served
// from memory: HTML, CSS and a small inline script that reads /api/state and
// /api/sessions from the same origin. It loads nothing else, writes data
// into the page only as text (never as markup), and shows no URL query.
//
// When a render of the state is done the body carries data-state="ready"
// (data-state="error" and the reason in #error when /api/state fails), so a
// headless browser can wait for it.

#include <string_view>

namespace norvik::dashboard::runtime::detail {

// Content-Security-Policy of the page: its own inline script and style,
// requests to its own origin, nothing else.
inline constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string_view page_html();

}  // namespace norvik::dashboard::runtime::detail
