/*
 * Sets up a private PostgreSQL cluster in a temporary folder and runs it for as long as the object
 * lives. The constructor hands the folder to an unprivileged user, then runs initdb and pg_ctl as
 * that user, in this order, and throws if a step fails. Clients reach the server through the Unix
 * socket in the same folder, which Url() names.
 */
#include "tests/support/PostgresServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "tests/support/Process.h"

namespace {

// The unprivileged user the server runs as; PostgreSQL refuses root.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// The newest installed server's programs, or empty.
std::string ServerBin() {
    std::string best;
    std::error_code error;
    // With the error code a missing folder gives an empty loop instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
        const std::string bin = (entry.path() / "bin").string();
        // Paths are compared as text, so ".../17/bin" wins over ".../15/bin".
        if (::access((bin + "/initdb").c_str(), X_OK) == 0 && bin > best) {
            best = bin;
        }
    }
    return best;
}

std::vector<std::string> AsNobody(std::vector<std::string> argv) {
    // The ids must match kNobody and kNoGroup, which own the folder. The "--" ends setpriv's own
    // options, so those of the program pass through untouched.
    std::vector<std::string> full{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

}  // namespace

bool PostgresServer::Available() {
    return ::geteuid() == 0 && !ServerBin().empty() && proc::HaveTool("setpriv");
}

PostgresServer::PostgresServer() : bin_(ServerBin()) {
    if (bin_.empty()) {
        throw std::runtime_error("no PostgreSQL server installed");
    }
    // Must come before initdb, which creates the data folder in here as that user.
    if (::chown(dir_.Path().c_str(), kNobody, kNoGroup) != 0 ||
        ::chmod(dir_.Path().c_str(), 0700) != 0) {
        throw std::runtime_error("cannot hand the server's folder over");
    }
    const std::string data = dir_.Path() + "/data";
    proc::Options options;
    options.limit = std::chrono::seconds(120);
    const proc::Outcome init =
        proc::Run(AsNobody({bin_ + "/initdb", "-D", data, "-U", "kestrel", "--auth=trust", "-E",
                            "UTF8", "--locale=C", "--no-sync", "--no-instructions"}),
                  options);
    if (init.status != 0) {
        throw std::runtime_error("initdb failed: " + init.out + init.err);
    }
    // pg_ctl returns only when the server is ready or its 60 seconds are over, well within the 120
    // of options.limit. The empty listen_addresses turns TCP off.
    const proc::Outcome start = proc::Run(
        AsNobody({bin_ + "/pg_ctl", "-D", data, "-l", dir_.Path() + "/log", "-w", "-t", "60", "-o",
                  "-k " + dir_.Path() + " -c listen_addresses= -c fsync=off", "start"}),
        options);
    if (start.status != 0) {
        throw std::runtime_error("pg_ctl start failed: " + start.out + start.err +
                                 ReadText(dir_.Path() + "/log"));
    }
    started_ = true;
}

PostgresServer::~PostgresServer() {
    if (started_) {
        // Immediate mode skips the clean shutdown, as the data is thrown away anyway. The server
        // stops here before dir_ is destroyed, since members go after the destructor's body.
        proc::Run(AsNobody({bin_ + "/pg_ctl", "-D", dir_.Path() + "/data", "-m", "immediate", "-w",
                            "-t", "30", "stop"}));
    }
}

std::string PostgresServer::Url() const {
    return "postgresql:///postgres?host=" + dir_.Path() + "&user=kestrel";
}
