#pragma once
// Helpers shared by the engine's tests.
#include <curl/curl.h>
#include <string>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "tests/support/SiteFixture.h"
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

using sitefixture::Pattern;

// The permission bits of a file (07777 when it cannot be read).
inline mode_t ModeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// The bits a plain create (open with 0666) gives a new file in folder dir
// (ending with "/") under this process's mask.
inline mode_t PlainCreateMode(const std::string& dir) {
    std::string path = dir + ".plain-create";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return 07777;
    close(fd);
    mode_t mode = ModeOf(path);
    unlink(path.c_str());
    return mode;
}

} // namespace enginetest
