// An update site over HTTPS whose certificate no trusted authority signed:
// kelvora-sync refuses it during the handshake (the server sees the client's
// "unknown CA" alert and no request), and the pass fails with the window's
// message instead of fetching anything.
#include <gtest/gtest.h>

#include "tests/hostile/Hostile.h"
#include "tests/support/WaitFor.h"

using namespace hostile;
using testsupport::TestServer;

namespace {

TEST_F(THostileTest, UntrustedCertificateIsRefused) {
    std::string cert = box.Path() + "cert.pem", key = box.Path() + "key.pem";
    auto made = sitefixture::Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                                  "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2", "-keyout",
                                  key, "-out", cert});
    ASSERT_EQ(made.Status, 0) << made.Out;
    TestServer server("../hostile/tls_server.py", {"--cert", cert, "--key", key});
    std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/";
    auto before = Outside();

    auto r = Sync(url);
    EXPECT_EQ(r.Status, 6) << r.Err;
    EXPECT_NE(r.Err.find("ERROR: File download failed ((Synchro)[source = " + url + "client/]"), std::string::npos)
        << r.Err;
    EXPECT_EQ(Diff(before, Outside()), "");
    EXPECT_TRUE(fs::is_empty(client));

    std::vector<std::string> log;
    ASSERT_TRUE(testsupport::WaitFor([&] {
        for (auto& l : server.LogLines())
            log.push_back(l);
        return log.size() >= 2;  // one refused handshake per index file
    }));
    for (const auto& line : log) {
        EXPECT_EQ(line.rfind("GET ", 0), std::string::npos) << "served despite the certificate: " << line;
        EXPECT_EQ(line.rfind("HANDSHAKE-ERROR ", 0), 0u) << line;
    }
}

}  // namespace
