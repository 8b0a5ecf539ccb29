#pragma once
// Addresses on the update site. The site's names (from its index files) are
// UTF-8 text that may hold blanks, "%", "#", "+", "&" and other characters
// that mean something in a URL; each segment of a relative name is
// percent-encoded before it joins the site's address, which is used as the
// caller gave it.
#include <string>

// rel ("/" or "\" separated) with every byte outside the unreserved set
// (A-Z a-z 0-9 - . _ ~) of each segment written as %XX; separators become "/".
std::string EscapeUrlPath(const std::string& rel);

// base (a site folder's address, ending with "/", taken as it is) followed by
// the escaped rel.
std::string SiteUrl(const std::string& base, const std::string& rel);

// The inverse of EscapeUrlPath on one name, for showing it: every valid %XX
// becomes its byte; anything else stays as it is.
std::string UnescapeUrlName(const std::string& name);

// The inverse of EscapeUrlPath on a path, for finding the names it stands
// for: every %XX becomes its byte. False for a broken escape, or one that
// stands for a separator or a control character.
bool UnescapeUrlPath(const std::string& path, std::string& rel);
