#pragma once
// Temporary directories for tests: each test gets one of its own, below
// TMPDIR, removed with everything in it whichever way the test ends.

#include <string>
#include <vector>

class TempDir {
public:
    // Who must be able to reach the directory.
    enum class Reach { Owner, OtherUsers };

    // A new directory "<TMPDIR>/<prefix>-XXXXXX"; throws std::runtime_error
    // when none can be made. For OtherUsers (a test that runs a program as
    // another user) it has mode 0755 and lies below TMPDIR only when every
    // folder above is open to others; a private TMPDIR (pam_tmpdir, 0700)
    // gives way to /tmp, then /var/tmp.
    explicit TempDir(const std::string& prefix = "kestrel-test", Reach reach = Reach::Owner);
    // Gives the owner back every right below the directory first, so a test
    // that took some away (and failed before restoring them) leaves nothing.
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    // The path of a file below the directory, its parent directories made.
    std::string File(const std::string& relative) const;
    // Names of the entries directly in the directory.
    std::vector<std::string> Entries() const;

private:
    std::string path_;
};

void WriteText(const std::string& path, const std::string& text);
std::string ReadText(const std::string& path);
