/*
 * Decides whether a database URL contains a password by checking three places in turn: the
 * user-info before the '@', the path that names the database, and each query pair. Names and
 * values are percent-decoded before they are compared. A database name that is itself a URL goes
 * back through the same check, and one that holds '=' is searched as a connection string.
 */
#include "record/DatabaseUrl.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace kestrel::record {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// As libpq decodes a URL's parts; a '%' without two hexadecimal digits stays.
std::string PercentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            // "%77" gives 7 * 16 + 7 = 119, 'w'. The two digits are then skipped, so decoded text
            // is not decoded again: "%2541" becomes "%41", not "A".
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool IsUrl(const std::string& text) {
    return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

// A "key=value key=value" connection string naming a password.
bool ConninfoCarriesPassword(const std::string& text) {
    const std::string lower = Lower(text);
    for (std::size_t at = lower.find("password"); at != std::string::npos;
         at = lower.find("password", at + 1)) {
        // The word must begin a key, so "sslpassword=x" does not match; at == 0 is tested first to
        // keep at - 1 in range.
        const bool startsKey = at == 0 || std::isspace(static_cast<unsigned char>(lower[at - 1]));
        std::size_t next = at + 8;
        // Blanks may stand before the '=': in "password = x" next moves from 8 to 9 and finds it.
        while (next < lower.size() && std::isspace(static_cast<unsigned char>(lower[next]))) {
            ++next;
        }
        if (startsKey && next < lower.size() && lower[next] == '=') {
            return true;
        }
    }
    return false;
}

// A database name may itself be a URL or a connection string; each is
// shorter than the URL it came from, so the check ends.
bool DatabaseNameCarriesPassword(const std::string& name) {
    if (IsUrl(name)) {
        return DatabaseUrlCarriesPassword(name);
    }
    return name.find('=') != std::string::npos && ConninfoCarriesPassword(name);
}

}  // namespace

bool DatabaseUrlCarriesPassword(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        return false;
    }
    const std::size_t start = scheme + 3;
    // find_first_of gives npos, the largest value, when there is no path or query; min turns that
    // into the end of the URL.
    const std::size_t hostEnd = std::min(url.find_first_of("/?", start), url.size());
    const std::string authority = url.substr(start, hostEnd - start);
    // libpq splits the user-info at its first literal ':'; an encoded one is
    // part of the user name.
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos) {
        return true;
    }
    const std::size_t query = std::min(url.find('?', start), url.size());
    if (hostEnd < query && url[hostEnd] == '/' &&
        DatabaseNameCarriesPassword(PercentDecoded(url.substr(hostEnd + 1, query - hostEnd - 1)))) {
        return true;
    }
    // Without a '?' query equals url.size() and the loop is skipped. After the last pair from
    // becomes url.size() + 1, which ends it.
    for (std::size_t from = query + 1; from <= url.size() && query < url.size();) {
        const std::size_t end = std::min(url.find('&', from), url.size());
        const std::string pair = url.substr(from, end - from);
        const std::size_t equals = pair.find('=');
        // Without '=' equals is npos and the whole pair is the key, so a bare "?password" counts
        // as well.
        const std::string key = Lower(PercentDecoded(pair.substr(0, equals)));
        const std::string value =
            equals == std::string::npos ? std::string() : PercentDecoded(pair.substr(equals + 1));
        if (key == "password" || (key == "dbname" && DatabaseNameCarriesPassword(value))) {
            return true;
        }
        from = end + 1;
    }
    return false;
}

}  // namespace kestrel::record
