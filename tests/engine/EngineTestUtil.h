#pragma once
// Helpers shared by the engine's tests.
#include <curl/curl.h>
#include <string>
#include <vector>

#include "tests/support/TestServer.h"

namespace enginetest {

// Sends a control request to tests/servers/http_server.py, e.g.
// Control(server, "set?path=/a.bin&fault=cut:10"). Uses its own connection.
inline bool Control(testsupport::TestServer& server, const std::string& query) {
    CURL* c = curl_easy_init();
    std::string url = server.Url() + "__control/" + query;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    CURLcode rc = curl_easy_perform(c);
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(c);
    return rc == CURLE_OK && code == 200;
}

inline std::string Escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == ':')
            out += static_cast<char>(c);
        else {
            char buf[4];
            snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

inline bool SetFault(testsupport::TestServer& server, const std::string& path, const std::string& fault) {
    return Control(server, "set?path=" + Escape(path) + "&fault=" + Escape(fault));
}

// Bytes that are not all alike, so a misplaced block shows.
inline std::string Pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

} // namespace enginetest
