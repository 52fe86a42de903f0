#pragma once

// URLs as they may appear in log lines: device URLs carry the session's secret "session_key",
// and forms may carry passwords. Every URL that is logged goes through redactUrl first.

#include <string>
#include <vector>

namespace telvo {

// The URL with the value of every "session_key", "pass" or "pwd" parameter and of every parameter
// whose name contains "password", "passwd" or "passphrase" (any case) replaced by "***", in the query and the fragment
// alike, and the password of a "user:password@" part replaced the same way. Everything else,
// including the order of the parameters, stays as it was.
std::string redactUrl(const std::string& url);

// Free text (a log, an error detail) with the same secrets redacted wherever they stand: the
// value after "name=" or "name:" (blanks around the separator, a name in single or double quotes
// and a percent-encoded '=', ':' or blank allowed), up to the next '&', ';', ',', quote, blank, '<', '>' or line
// end, or a quoted value up to its closing quote; and every occurrence of each of `literals` (the
// session keys in use, which a log line may hold on their own). Empty literals are ignored.
std::string redactText(const std::string& text, const std::vector<std::string>& literals = {});

}  // namespace telvo
