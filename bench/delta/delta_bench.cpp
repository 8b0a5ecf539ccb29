// Fetches one file of a site either as its changes against a local older
// copy (DeltaFetch) or whole (DownloadFile), for bench/delta/run; prints one
// line of figures.
//
//   kelvora-delta-bench delta URL OLD OUT [CONNECTIONS]
//   kelvora-delta-bench whole URL OUT
//
// CONNECTIONS: requests for ranges under way at once, as kelvora-sync's
// --connections (the same default).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/DeltaFetch.h"
#include "engine/SyncTasks.h"
#include "engine/URL2File.h"

int main(int argc, char** argv) {
    if (argc < 4 || (std::strcmp(argv[1], "delta") == 0 && argc != 5 && argc != 6)) {
        std::fprintf(stderr, "usage: kelvora-delta-bench delta URL OLD OUT [CONNECTIONS] | whole URL OUT\n");
        return 2;
    }
    OpenInternet();
    auto start = std::chrono::steady_clock::now();
    int rc;
    std::string line;
    if (std::strcmp(argv[1], "delta") == 0) {
        DeltaStats s;
        int connections = argc == 6 ? std::atoi(argv[5]) : kDefaultConnections;
        rc = DeltaFetch(argv[2], BlockMapUrl(argv[2]), argv[3], argv[4], -1, 0, {}, {}, s, connections);
        char buf[512];
        std::snprintf(buf, sizeof buf,
                      "result=%d line=%lld map=%lld fetched=%lld reused=%lld requests=%d multipart=%d%s%s", rc,
                      (long long)s.LineBytes, (long long)s.MapBytes, (long long)s.FetchedBytes,
                      (long long)s.ReusedBytes, s.Requests, s.MultiPart ? 1 : 0, s.Error.empty() ? "" : " error=",
                      s.Error.c_str());
        line = buf;
    } else {
        rc = DownloadFile(argv[2], argv[3], {});
        line = "result=" + std::to_string(rc);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s seconds=%.3f\n", line.c_str(), secs);
    CloseInternet();
    return rc == 0 ? 0 : 1;
}
