// A TCP proxy on 127.0.0.1 that delays every byte by a fixed time in each
// direction (10 ms each way: a 20 ms round trip), for the benchmarks.
//
//     latency-proxy LISTEN_PORT TARGET_PORT [DELAY_MS] [COUNT_FILE]
//
// Each direction of each connection keeps its own queue of (time read,
// bytes), so the delay adds latency without limiting throughput beyond what
// one thread can copy. Bytes leave when their time has come, to the
// microsecond: timers rounded to the millisecond add up to a millisecond to
// every round trip. A connection carrying a big body reads a few pieces a
// turn, so the small answers beside it leave on time. A new connection costs one
// round trip before its first byte travels, as a handshake on a real line
// would. Every accepted connection appends one line to COUNT_FILE. With
// PROXY_LOG set, each request line read from a client is written there with
// the time and the connection's number. With PROXY_MBIT set, the bytes from
// the server to the clients also share a line of that many megabits a
// second: they leave the line one piece after another, in the order they were
// read, each when the pieces before it have gone through, and no more is read
// from the server while the line holds 50 ms of bytes (a router's buffer), so
// an answer that a client stops early brings no more over the line than it
// would on a real one. With PROXY_BYTES set to a file, the bytes sent to the
// clients so far are written to it whenever a connection closes. Prints
// "ready" once it listens; runs until killed.
//
// Built by the benchmarks that use it: g++ -O2 -std=c++20.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kMaxQueued = 16u << 20;  // per direction; reading pauses beyond it
// Reads per direction and turn of the loop: a connection carrying a big body
// takes its turn with the others, and the pieces of a small answer leave on
// time beside it.
constexpr int kReadsPerTurn = 4;

struct Piece {
    Clock::time_point Due;
    std::unique_ptr<char[]> Bytes;  // none: the end of the stream
    size_t Size = 0, Sent = 0;
};

// One direction: bytes read from From wait in Queue until their time, then
// go to To.
struct Direction {
    int From = -1, To = -1;
    std::deque<Piece> Queue;
    size_t Queued = 0;
    bool ReadEnded = false;   // From said its last word (or failed)
    bool WriteEnded = false;  // the end went on to To
    bool Blocked = false;     // To took no more: waits until it can
};

struct Link {
    int Number = 0;
    unsigned long long ToClient = 0;  // bytes written to the client
    int Client = -1, Server = -1;
    Clock::time_point ConnectAt;
    bool Connected = false;
    Direction Up, Down;  // client to server, server to client
    bool Dead = false;
};

int epfd = -1;
FILE* requestLog = nullptr;
int targetPort = 0;
Clock::duration delay;
std::set<Link*> links;
// The line from the server to the clients (PROXY_MBIT): bytes a second, 0
// for no limit, and when the bytes already on it will have gone through.
double lineBytesPerSecond = 0;
Clock::time_point lineFree;
constexpr auto kLineBuffer = std::chrono::milliseconds(50);
// Whether the line's buffer is full: nothing more is read from servers.
bool LineFull(Clock::time_point now) { return lineBytesPerSecond > 0 && lineFree - now > kLineBuffer; }
// PROXY_BYTES: the file, and the bytes sent to clients by closed links.
const char* bytesFile = nullptr;
unsigned long long bytesToClients = 0;

// When bytes read now from the server (toClient) or a client reach the
// other side.
Clock::time_point DueAt(Clock::time_point now, size_t size, bool toClient) {
    if (!toClient || lineBytesPerSecond <= 0)
        return now + delay;
    lineFree = std::max(lineFree, now) + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(static_cast<double>(size) / lineBytesPerSecond));
    return lineFree + delay;
}

void NoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// What the loop waits for on fd: bytes to read while its queue has room,
// room to write while a due piece is held back.
void Watch(int fd, Link* link, const Direction& in, const Direction& out, int op) {
    epoll_event ev{};
    ev.events = EPOLLRDHUP;
    if (!in.ReadEnded && in.Queued < kMaxQueued && !(&in == &link->Down && LineFull(Clock::now())))
        ev.events |= EPOLLIN;
    if (out.Blocked)
        ev.events |= EPOLLOUT;
    ev.data.ptr = link;
    epoll_ctl(epfd, op, fd, &ev);
}

void WatchBoth(Link* link, int op) {
    Watch(link->Client, link, link->Up, link->Down, op);
    Watch(link->Server, link, link->Down, link->Up, op);
}

void Kill(Link* link) {
    if (bytesFile && !link->Dead) {
        bytesToClients += link->ToClient;
        if (FILE* f = std::fopen(bytesFile, "w")) {
            std::fprintf(f, "%llu\n", bytesToClients);
            std::fclose(f);
        }
    }
    link->Dead = true;
    if (link->Client >= 0)
        close(link->Client);
    if (link->Server >= 0)
        close(link->Server);
    link->Client = link->Server = -1;
}

void LogRequests(int link, const char* bytes, size_t size) {
    double t = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    for (size_t at = 0; at + 4 < size;) {
        if (std::memcmp(bytes + at, "GET ", 4) == 0 || std::memcmp(bytes + at, "HEAD", 4) == 0) {
            size_t end = at;
            while (end < size && bytes[end] != '\r' && bytes[end] != '\n')
                ++end;
            std::fprintf(requestLog, "%.6f %d %.*s\n", t, link, static_cast<int>(end - at), bytes + at);
        }
        const void* nl = std::memchr(bytes + at, '\n', size - at);
        if (!nl)
            break;
        at = static_cast<size_t>(static_cast<const char*>(nl) - bytes) + 1;
    }
    std::fflush(requestLog);
}

// Reads what has arrived on d.From into d's queue, a few reads a turn, up to
// the limit. link: the connection's number for the request log, 0 for the
// server's side.
void ReadSide(Direction& d, int link) {
    for (int turn = 0; turn < kReadsPerTurn && !d.ReadEnded && d.Queued < kMaxQueued && !(link == 0 && LineFull(Clock::now()));
         ++turn) {
        std::unique_ptr<char[]> buf(new char[kChunk]);
        ssize_t n = read(d.From, buf.get(), kChunk);
        if (n > 0) {
            if (requestLog && link)
                LogRequests(link, buf.get(), static_cast<size_t>(n));
            d.Queued += static_cast<size_t>(n);
            d.Queue.push_back({DueAt(Clock::now(), static_cast<size_t>(n), link == 0), std::move(buf),
                               static_cast<size_t>(n), 0});
        } else if (n == 0) {
            d.ReadEnded = true;
            d.Queue.push_back({Clock::now() + delay, nullptr, 0, 0});
        } else if (errno == EINTR) {
            continue;
        } else {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                d.ReadEnded = true;
                d.Queue.push_back({Clock::now(), nullptr, 0, 0});
            }
            return;
        }
    }
}

// Sends the pieces whose time has come, counting them in *sent (when
// given); false when the link broke.
bool WriteSide(Direction& d, Clock::time_point now, unsigned long long* sent) {
    d.Blocked = false;
    while (!d.Queue.empty() && d.Queue.front().Due <= now) {
        Piece& p = d.Queue.front();
        if (!p.Bytes) {
            shutdown(d.To, SHUT_WR);
            d.WriteEnded = true;
            d.Queue.pop_front();
            continue;
        }
        ssize_t n = write(d.To, p.Bytes.get() + p.Sent, p.Size - p.Sent);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            d.Blocked = errno == EAGAIN || errno == EWOULDBLOCK;
            return d.Blocked;
        }
        p.Sent += static_cast<size_t>(n);
        if (sent)
            *sent += static_cast<unsigned long long>(n);
        if (p.Sent == p.Size) {
            d.Queued -= p.Size;
            d.Queue.pop_front();
        }
    }
    return true;
}

void Connect(Link* link) {
    link->Connected = true;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(targetPort));
    if (fd < 0 || (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        if (fd >= 0)
            close(fd);
        Kill(link);
        return;
    }
    NoDelay(fd);
    link->Server = fd;
    link->Up.From = link->Down.To = link->Client;
    link->Down.From = link->Up.To = fd;
    WatchBoth(link, EPOLL_CTL_ADD);
}

void Service(Link* link, Clock::time_point now) {
    if (link->Dead || !link->Connected)
        return;
    for (Direction* d : {&link->Up, &link->Down}) {
        ReadSide(*d, d == &link->Up ? link->Number : 0);
        if (!WriteSide(*d, now, d == &link->Down ? &link->ToClient : nullptr)) {
            Kill(link);
            return;
        }
    }
    if (link->Up.WriteEnded && link->Down.WriteEnded)
        Kill(link);
    else
        WatchBoth(link, EPOLL_CTL_MOD);
}

bool Due(Link* link, Clock::time_point now) {
    if (!link->Connected)
        return link->ConnectAt <= now;
    for (Direction* d : {&link->Up, &link->Down})
        if (!d->Queue.empty() && d->Queue.front().Due <= now)
            return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: latency-proxy LISTEN_PORT TARGET_PORT [DELAY_MS] [COUNT_FILE]\n");
        return 2;
    }
    // A client that goes away while its answer is still on the way is no
    // reason to stop: writing to it fails, and its link is closed.
    std::signal(SIGPIPE, SIG_IGN);
    int listenPort = std::atoi(argv[1]);
    targetPort = std::atoi(argv[2]);
    double ms = argc > 3 ? std::atof(argv[3]) : 10.0;
    delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
    FILE* count = argc > 4 ? std::fopen(argv[4], "a") : nullptr;
    if (const char* log = std::getenv("PROXY_LOG"))
        requestLog = std::fopen(log, "w");
    if (const char* mbit = std::getenv("PROXY_MBIT"))
        lineBytesPerSecond = std::atof(mbit) * 1e6 / 8;
    bytesFile = std::getenv("PROXY_BYTES");
    bool lineWasFull = false;
    int accepted = 0;

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<uint16_t>(listenPort));
    if (bind(lfd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(lfd, 512) != 0) {
        std::perror("latency-proxy: listen");
        return 1;
    }
    epfd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event lev{};
    lev.events = EPOLLIN;
    lev.data.ptr = nullptr;
    epoll_ctl(epfd, EPOLL_CTL_ADD, lfd, &lev);
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<epoll_event> events(256);
    for (;;) {
        // Sleep until the next piece (or connection) is due, or something
        // arrives.
        Clock::time_point now = Clock::now();
        Clock::time_point next = now + std::chrono::seconds(1);
        for (Link* link : links) {
            if (!link->Connected)
                next = std::min(next, link->ConnectAt);
            else
                for (Direction* d : {&link->Up, &link->Down})
                    if (!d->Queue.empty())
                        next = std::min(next, d->Queue.front().Due);
        }
        auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now);
        timespec ts{};
        if (wait.count() > 0) {
            ts.tv_sec = wait.count() / 1000000000;
            ts.tv_nsec = wait.count() % 1000000000;
        }
        int n = epoll_pwait2(epfd, events.data(), static_cast<int>(events.size()), &ts, nullptr);
        now = Clock::now();
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr) {
                for (;;) {
                    int cfd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (cfd < 0)
                        break;
                    NoDelay(cfd);
                    if (count) {
                        std::fputs("c\n", count);
                        std::fflush(count);
                    }
                    auto* link = new Link;
                    link->Number = ++accepted;
                    link->Client = cfd;
                    link->ConnectAt = now + 2 * delay;
                    links.insert(link);
                }
                continue;
            }
            Service(static_cast<Link*>(events[i].data.ptr), now);
        }
        // The line's buffer has room again: the servers are read again.
        bool lineFull = LineFull(now);
        if (lineWasFull && !lineFull)
            for (Link* link : links)
                if (!link->Dead && link->Connected)
                    WatchBoth(link, EPOLL_CTL_MOD);
        lineWasFull = lineFull;
        // Pieces and connections whose time has come.
        for (auto it = links.begin(); it != links.end();) {
            Link* link = *it;
            if (!link->Dead && Due(link, now)) {
                if (!link->Connected)
                    Connect(link);
                Service(link, now);
            }
            if (link->Dead) {
                it = links.erase(it);
                delete link;
            } else {
                ++it;
            }
        }
    }
}
