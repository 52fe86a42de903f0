#pragma once

// URLs and texts as they may appear in log lines and in the problem report: device URLs carry the
// session's secret "session_key", forms carry passwords and tokens, and a URL may carry further
// URLs in its parameters. Every URL that is logged goes through redactUrl first.

#include <string>
#include <vector>

namespace telvo {

// A parameter name whose value is a secret (any case, percent-encoding decoded): "session_key",
// "pass" and "pwd" as whole names, and every name containing "password", "passwd", "passphrase",
// "token", "secret" or "authorization".
bool isSecretParameterName(const std::string& name);

// The URL with the value of every secret parameter (isSecretParameterName) replaced by "***", in
// the query and the fragment alike, and the password of a "user:password@" part replaced the same
// way. The value of every other parameter is decoded and redacted as the text it carries (a URL
// with parameters of its own, or free text as redactText sees it), four levels deep; a value still
// encoded or holding a URL below that is hidden whole. Only values in which something was hidden
// change (encoded again, the marks readable); everything else, including the order of the
// parameters, stays as it was.
std::string redactUrl(const std::string& url);

// Free text (a log, an error detail) with the same secrets redacted wherever they stand: every
// URL in it ("scheme://" up to a blank, quote, angle bracket or control character) as redactUrl
// does; the value after "name=" or "name:" of a secret name (blanks around the separator, a name in
// single or double quotes and a percent-encoded '=', ':' or blank allowed), up to the next '&',
// ';', ',', quote, blank, '<', '>' or line end, or a quoted value up to its closing quote; the
// credentials after an authorization name's scheme word ("Authorization: Bearer ***") and after
// "Bearer" wherever it stands; and every occurrence of each of `literals` (the session keys in use,
// which a log line may hold on their own). Empty literals are ignored.
std::string redactText(const std::string& text, const std::vector<std::string>& literals = {});

}  // namespace telvo
