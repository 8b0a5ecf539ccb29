/*
 * Serialises folder and master indexes into byte strings and writes them to disk so that a reader
 * sees the whole old file or the whole new one. PutU32 and PutString are the primitives. PutBlock
 * writes a count and then each entry's fields in a fixed order, and PutNode writes a node's block,
 * name and children recursively, depth first. The two Encode functions only start these writers on
 * an empty string.
 */
#include "tools/kelvora-mksite/IndexWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Least significant byte first: 0x01020304 is written as 04 03 02 01.
void PutU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutString(std::string& out, const std::string& s) {
    PutU32(out, static_cast<uint32_t>(s.size()));
    out += s;
}

void PutBlock(std::string& out, const std::vector<IndexEntry>& entries) {
    PutU32(out, static_cast<uint32_t>(entries.size()));
    for (const auto& e : entries) {
        PutString(out, e.Name);
        // The 64-bit time goes out as two 32-bit words, low then high.
        PutU32(out, static_cast<uint32_t>(e.Time & 0xFFFFFFFFu));
        PutU32(out, static_cast<uint32_t>(e.Time >> 32));
        PutU32(out, static_cast<uint32_t>(e.Size));
        PutString(out, e.Archive);
        // One byte for the kind: File 0, Folder 1, IndexedFolder 2.
        out.push_back(static_cast<char>(e.Kind));
    }
}

void PutNode(std::string& out, const IndexNode& node, bool root) {
    out.push_back(1);  // every node we write has its folder's index
    PutBlock(out, node.Entries);
    // The root's name is always written as length 0, whatever node.Name holds.
    PutString(out, root ? std::string() : node.Name);
    PutU32(out, static_cast<uint32_t>(node.Children.size()));
    for (const auto& child : node.Children)
        PutNode(out, *child, false);
}

}  // namespace

std::string EncodeFolderIndex(const std::vector<IndexEntry>& entries) {
    std::string out;
    PutBlock(out, entries);
    return out;
}

std::string EncodeMasterIndex(const IndexNode& root) {
    std::string out;
    PutNode(out, root, true);
    return out;
}

mode_t SiteFileMode() {
    // The umask can only be read by setting it, so it is set to 0 and restored at once. A umask of
    // 022 gives 0644, and 027 gives 0640.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0644 & ~mask;
}

void WriteFileAtomically(const std::string& path, const std::string& bytes) {
    // A short name beside it: the file's own name may leave no room for a
    // suffix.
    auto slash = path.rfind('/');
    // The temporary file sits in the target's folder, or in the current folder when the path has
    // no slash, so the final rename stays on one file system. mkstemp replaces the six X's with a
    // unique suffix.
    std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".kvtmp-XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0)
        throw std::runtime_error("cannot create " + tmp + ": " + std::strerror(errno));
    (void)::fchmod(fd, SiteFileMode());
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure too, so the loop cannot spin. The temporary file
        // is removed before throwing.
        if (n <= 0) {
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            throw std::runtime_error("cannot write " + tmp + ": " + std::strerror(err));
        }
        done += static_cast<size_t>(n);
    }
    // rename replaces any file at path in one step. If close or rename fails, the temporary file
    // is removed and the errno of the failing call is reported.
    if (::close(fd) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(err));
    }
}
