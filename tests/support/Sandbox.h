#pragma once
// A temporary folder for one test, removed with everything in it when the
// test ends. Paths handed out end with "/" like every folder path here.
#include <string>
#include <vector>

namespace testsupport {

class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // The folder itself, ending with "/".
    const std::string& Path() const { return path_; }
    // Path() + relative; creates missing parent folders when asked.
    std::string operator/(const std::string& relative) const { return path_ + relative; }

    // Writes a file (parents created) and returns its full path.
    std::string Write(const std::string& relative, const std::string& bytes) const;
    // Makes a folder (parents created) and returns its full path with "/".
    std::string MakeDir(const std::string& relative) const;

private:
    std::string path_;
};

std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// The names in a folder (without "." and ".."), sorted.
std::vector<std::string> FolderNames(const std::string& folder);

} // namespace testsupport
