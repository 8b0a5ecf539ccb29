#pragma once
// Shared pieces of the fuzz targets: a scratch folder of the process, whole
// files written into it, a hard failure that libFuzzer reports as a finding,
// and a kernel-enforced fence (Landlock) that keeps every write of the
// process inside the folders that a run may legitimately change.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fuzz {

// A finding: libFuzzer saves the input that got here.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

#define FUZZ_CHECK(cond)                                                           \
    do {                                                                           \
        if (!(cond))                                                               \
            ::fuzz::Fail(__FILE__ ":" FUZZ_STR(__LINE__) ": check failed: " #cond); \
    } while (0)
#define FUZZ_STR(x) FUZZ_STR2(x)
#define FUZZ_STR2(x) #x

// The scratch folder of this process ("/" at the end), made on first use
// under $TMPDIR and removed when the process ends normally.
inline const std::string& Scratch() {
    static const std::string folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvora-fuzz-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data()))
            Fail("cannot make the scratch folder");
        std::string made = std::string(buf.data()) + "/";
        static std::string forCleanup = made;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(forCleanup, ec);
        });
        return made;
    }();
    return folder;
}

inline void MakeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        Fail("cannot make a folder in the scratch folder");
}

// Replaces the file with exactly these bytes.
inline void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        Fail("cannot write a file in the scratch folder");
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            Fail("cannot write a file in the scratch folder");
        data += n;
        size -= static_cast<size_t>(n);
    }
    ::close(fd);
}

inline std::string AsText(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The folders that libFuzzer itself writes to, from its command line: the
// corpus folders (new inputs), the artifact prefix's folder (crash files) and
// the current folder (the default place of crash files).
inline std::vector<std::string> FuzzerWriteFolders(int argc, char** argv) {
    std::vector<std::string> folders{"."};
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        constexpr std::string_view prefix = "-artifact_prefix=";
        if (arg.substr(0, prefix.size()) == prefix) {
            std::string p(arg.substr(prefix.size()));
            auto slash = p.rfind('/');
            folders.push_back(slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash)));
            continue;
        }
        // Merging, forking and crash minimising keep libFuzzer's own files
        // in the temporary folder.
        for (std::string_view own : {"-merge=", "-fork=", "-minimize_crash=", "-jobs=", "-cleanse_crash="})
            if (arg.substr(0, own.size()) == own) {
                const char* tmp = std::getenv("TMPDIR");
                folders.emplace_back(tmp && *tmp ? tmp : "/tmp");
            }
        if (arg.empty() || arg[0] == '-')
            continue;
        struct stat st{};
        if (::stat(argv[i], &st) == 0 && S_ISDIR(st.st_mode))
            folders.emplace_back(arg);
    }
    return folders;
}

// From here on the process may create, change, rename or remove files only
// beneath these folders; anything else fails with EACCES, whatever the
// process's privileges. Returns false when the kernel lacks Landlock (the
// caller then relies on its own checks alone).
inline bool RestrictWritesTo(const std::vector<std::string>& folders) {
    int abi = static_cast<int>(::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION));
    if (abi < 1)
        return false;
    uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                      LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                      LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                      LANDLOCK_ACCESS_FS_MAKE_SYM;
#ifdef LANDLOCK_ACCESS_FS_REFER
    if (abi >= 2)
        rights |= LANDLOCK_ACCESS_FS_REFER;
#endif
    landlock_ruleset_attr attr{};
    attr.handled_access_fs = rights;
    int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
    if (ruleset < 0)
        return false;
    for (const std::string& folder : folders) {
        landlock_path_beneath_attr beneath{};
        beneath.allowed_access = rights;
        beneath.parent_fd = ::open(folder.c_str(), O_PATH | O_CLOEXEC);
        if (beneath.parent_fd < 0)
            continue;
        if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0)
            Fail("landlock_add_rule failed");
        ::close(beneath.parent_fd);
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
        Fail("landlock_restrict_self failed");
    ::close(ruleset);
    return true;
}

// The usual fence of a target: its own scratch folder and libFuzzer's folders.
inline void FenceWrites(int argc, char** argv) {
    std::vector<std::string> folders = FuzzerWriteFolders(argc, argv);
    folders.push_back(Scratch());
    RestrictWritesTo(folders);
}

} // namespace fuzz
