/*
 * Turns run endings, the clock, the environment and file contents into the values the record
 * stores. Both describing functions feed their bytes through one hashing class, the first from a
 * stream in pieces, the second from memory in a single call. The functions share no state of their
 * own, so they can be called in any order.
 */
#include "record/Record.h"

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>

namespace kestrel::record {

const char* RunEndText(RunEnd end) {
    switch (end) {
        case RunEnd::Finished:
            return "finished";
        case RunEnd::Stopped:
            return "stopped";
        case RunEnd::Interrupted:
            return "interrupted";
    }
    return "finished";
}

std::filesystem::path DefaultRecordPath() {
    const char* data = std::getenv("XDG_DATA_HOME");
    std::filesystem::path base;
    // A relative XDG_DATA_HOME is ignored and HOME is used instead. With HOME unset or empty too,
    // the path starts at "." and so depends on the working directory.
    if (data != nullptr && data[0] == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home != nullptr && home[0] != '\0' ? home : ".") / ".local" /
               "share";
    }
    return base / "kestrel" / "kestrel.db";
}

std::string TimeStamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder keeps the part below a second: 1700000000789 ms gives 789. The format pads it
    // with zeros so that text order stays time order.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    return text;
}

namespace {

// SHA-256 fed piece by piece; empty text when the library fails.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        // A failed allocation or init leaves ok_ false; later calls then skip the library, and the
        // failure shows once, in Hex().
        ok_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
    }
    void Add(const void* bytes, std::size_t size) {
        ok_ = ok_ && EVP_DigestUpdate(context_.get(), bytes, size) == 1;
    }
    std::string Hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!ok_ || EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) {
            return {};
        }
        static constexpr char kHex[] = "0123456789abcdef";
        std::string text;
        for (unsigned i = 0; i < length; ++i) {
            text += kHex[digest[i] >> 4];
            text += kHex[digest[i] & 15];
        }
        return text;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
    bool ok_ = false;
};

}  // namespace

std::optional<FileFacts> DescribeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    Sha256 sha;
    FileFacts facts;
    facts.path = path.string();
    std::array<char, 65536> buffer;
    // A short last read puts the stream in a failed state, yet gcount() still tells how many bytes
    // arrived, so they are hashed before the loop ends: 70000 bytes come as 65536 and then 4464.
    while (in) {
        in.read(buffer.data(), buffer.size());
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) {
            break;
        }
        facts.size += got;
        sha.Add(buffer.data(), got);
    }
    // End of file does not set bad(), so this catches read errors alone and keeps the hash of half
    // a file from being returned.
    if (in.bad()) {
        return std::nullopt;
    }
    facts.sha256 = sha.Hex();
    if (facts.sha256.empty()) {
        return std::nullopt;
    }
    return facts;
}

// A hashing failure shows as an empty sha256 with path and size still set, where DescribeFile
// gives nullopt.
FileFacts DescribeBytes(const std::string& path, const void* bytes, std::size_t size) {
    Sha256 sha;
    sha.Add(bytes, size);
    return {path, size, sha.Hex()};
}

}  // namespace kestrel::record
