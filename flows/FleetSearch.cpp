/*
 * Searches the network for cameras in several passes and identifies each one that replies, on a
 * small pool of threads. Each pass turns the finder's replies into jobs, lets the threads ask the
 * jobs' addresses, and then merges the outcomes on the calling thread. What was learned of an
 * address carries over to later passes, so silent addresses cost little and answering ones are not
 * asked again. A stop request or the deadline ends the work between jobs, and the text functions
 * tell what was left unidentified.
 */
#include "flows/FleetSearch.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "flows/Identify.h"
#include "foundation/ErrorText.h"
#include "foundation/Exception.h"
#include "foundation/GException.h"
#include "foundation/ThreadStart.h"

namespace {

// `work` on up to `threads` threads, the caller's among them. Threads the
// system refuses leave the work to the others: each takes items until none is
// left. The first exception of any thread reaches the caller once all ended.
template <class Function>
void OnThreads(std::size_t threads, const Function& work) {
    std::mutex lock;
    std::exception_ptr failure;
    // An exception leaving a thread's function would end the program, so each thread catches its
    // own and only the first is kept.
    const auto guarded = [&] {
        try {
            work();
        } catch (...) {
            std::scoped_lock guard(lock);
            if (!failure) {
                failure = std::current_exception();
            }
        }
    };
    std::vector<std::thread> pool;
    try {
        // Counting starts at 1 because the caller works too: for 4 threads, three are started
        // here.
        for (std::size_t t = 1; t < threads; ++t) {
            pool.push_back(StartThread(guarded));
        }
    } catch (const std::system_error&) {
        // run with the threads started
    }
    guarded();
    // The threads use `lock`, `failure` and `work` by reference, so all must have ended before
    // this function returns or throws.
    for (std::thread& thread : pool) {
        thread.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// What earlier passes learned of an address.
enum class AddressState { Answered, SilentOnce, Spent };

// One camera of a pass: the addresses to ask, in order, and what came of it.
struct SearchJob {
    KS7000AddrInherit record;
    // Never empty once the job is queued: the sender's address, or failing that the named one, is
    // the last entry.
    std::vector<std::string> addresses;
    std::optional<CameraInfo> info;
    std::string answered;
    // The first address that was asked and gave no identification.
    std::string silentAt;
    std::string error;
    // Set when an address was passed over because it was already settled or taken by another job.
    std::string sameAddress;
    bool skipped = false;
};

MacAddress MacOf(const KS7000AddrInherit& record) {
    MacAddress mac;
    std::copy(std::begin(record.mac), std::end(record.mac), mac.begin());
    return mac;
}

bool SourceKnown(const KS7000AddrInherit& record) {
    // A source of all zero bytes means the sender's address was not learned.
    return std::any_of(std::begin(record.source), std::end(record.source),
                       [](std::uint8_t byte) { return byte != 0; });
}

}  // namespace

std::string SkippedText(const SearchResult& result, FlowClock::Duration deadline) {
    if (!result.deadlineReached) {
        return {};
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
    // Whole seconds are shown, so 90500 ms reads as 90 s. When the deadline falls between passes
    // the list is empty and the text says "0 addresses not asked".
    std::string text = "search deadline of " + std::to_string(seconds) + " s reached; " +
                       std::to_string(result.skipped.size()) +
                       (result.skipped.size() == 1 ? " address" : " addresses") + " not asked";
    for (std::size_t i = 0; i < result.skipped.size(); ++i) {
        text += (i == 0 ? ": " : ", ") + result.skipped[i];
    }
    return text;
}

SearchResult SearchFleet(CameraFinder& finder, const ClientFactory& makeClient, unsigned atOnce,
                         FlowObserver& observer, const FleetStop* stop,
                         const std::function<void(const FoundCamera&)>& found,
                         const SearchLimits& limits) {
    SearchResult result;
    SystemFlowClock systemClock;
    FlowClock& clock = limits.clock ? *limits.clock : systemClock;
    const FlowClock::TimePoint deadline = clock.Now() + limits.deadline;
    std::mutex lock;
    // Guarded by `lock` while a pass identifies.
    std::map<std::string, AddressState> known;
    std::set<std::string> skipped;
    const auto stopping = [stop] { return stop && stop->Stopping(); };
    const auto late = [&] {
        // Takes `lock` itself, so it must not be called while that is held. Once the deadline is
        // seen as reached, the answer stays true.
        std::scoped_lock guard(lock);
        if (clock.Now() >= deadline) {
            result.deadlineReached = true;
        }
        return result.deadlineReached;
    };
    // Per sender, the named addresses it may have asked.
    std::map<std::string, std::set<std::string>> namedBySender;
    // The caller's wish is capped first and then raised to the floor: 200 becomes 64, and 1
    // becomes kSearchAtOnce.
    const std::size_t threads = std::max(kSearchAtOnce, std::min(atOnce, kMaxCamerasAtOnce));
    for (int pass = 0; pass < kSearchPasses && !stopping() && !late(); ++pass) {
        std::vector<SearchJob> jobs;
        try {
            if (finder.Search(kSearchReceives, kSearchReceiveMs) != 0) {
                for (const KS7000AddrInherit& record : finder.Cameras()) {
                    // A camera identified in an earlier pass needs no further job; the silent ones
                    // come round again.
                    if (result.cameras.count(MacOf(record))) {
                        continue;
                    }
                    SearchJob job;
                    job.record = record;
                    const std::string named = record.IpText().c_str();
                    if (!SourceKnown(record)) {
                        job.addresses = {named};
                    } else {
                        const std::string source = record.SourceText().c_str();
                        // A sender may point the search at a few addresses
                        // of the workstation's networks, not at hundreds.
                        std::set<std::string>& asked = namedBySender[source];
                        // The address named in the reply is tried before the sender's own. One
                        // this sender has already named stays allowed when its quota is full, so a
                        // later pass can repeat it.
                        if (named != source && record.namedLocal &&
                            (asked.count(named) || asked.size() < kSearchNamedPerSender)) {
                            asked.insert(named);
                            job.addresses.push_back(named);
                        }
                        job.addresses.push_back(source);
                    }
                    jobs.push_back(std::move(job));
                }
            }
        } catch (const GIdException& e) {
            // Jobs gathered before the failure are kept and still worked on in this pass.
            observer.ShowError(e.what());
        } catch (const Exception& e) {
            observer.ShowError(e.message());
        }
        if (jobs.empty()) {
            // A pass without new replies does not end the search, since a later one may still hear
            // a camera.
            continue;
        }
        // Addresses asked in this pass, by whichever camera came first.
        std::set<std::string> asked;
        // Each camera by one client, beside the others: an address where
        // nothing answers costs its time-outs once.
        std::atomic<std::size_t> next{0};
        // Each index from `next` goes to one thread, so a job's fields are written without the
        // lock; `known`, `asked` and `skipped` are shared and need it.
        OnThreads(std::min(threads, jobs.size()), [&] {
            std::unique_ptr<KS7000Client> client;
            SystemFlowClock pause;
            for (std::size_t i = next++; i < jobs.size(); i = next++) {
                SearchJob& job = jobs[i];
                if (stopping()) {
                    // Jobs dropped by a stop are not listed as skipped addresses; only those
                    // dropped by the deadline are.
                    job.skipped = true;
                    continue;
                }
                if (late()) {
                    std::scoped_lock guard(lock);
                    skipped.insert(job.addresses.back());
                    job.skipped = true;
                    continue;
                }
                for (const std::string& address : job.addresses) {
                    int attempts = kSearchIdentifyAttempts;
                    {
                        std::scoped_lock guard(lock);
                        const auto state = known.find(address);
                        // An address that answered, or had all its
                        // attempts, or is asked for another camera of this
                        // pass, is not asked for this one.
                        if ((state != known.end() && state->second != AddressState::SilentOnce) ||
                            !asked.insert(address).second) {
                            job.sameAddress = address;
                            continue;
                        }
                        if (state != known.end()) {
                            attempts = 1;  // silent in an earlier pass
                        }
                    }
                    if (!client) {
                        // Made at the first address really asked and then reused by this thread.
                        // The factory can be called from several threads at once.
                        client = makeClient();
                    }
                    client->SetIP(GString(address.c_str()));
                    bool answered = false;
                    try {
                        // Runs without the lock, so one camera's time-outs do not hold up the
                        // other threads.
                        job.info =
                            IdentifyWithRetries(*client, attempts, FlowClock::Duration{0}, pause);
                        answered = true;
                    } catch (const GIdException&) {
                        // does not answer: not listed
                    } catch (...) {
                        // Any other failure is kept with its job and shown after the pass, so it
                        // does not stop the remaining jobs.
                        job.error = ErrorText(std::current_exception());
                    }
                    std::scoped_lock guard(lock);
                    if (answered) {
                        known[address] = AddressState::Answered;
                        job.answered = address;
                        break;
                    }
                    // The right side is evaluated before `known[address]` creates the entry. A
                    // first silence thus gives SilentOnce, the single attempt of a later pass
                    // gives Spent, and after that the address is not asked again.
                    known[address] =
                        known.count(address) ? AddressState::Spent : AddressState::SilentOnce;
                    // The address the reply named, when it was asked.
                    if (job.silentAt.empty()) {
                        job.silentAt = address;
                    }
                    // An error other than silence ends this camera's turn, and its remaining
                    // address is not tried.
                    if (!job.error.empty()) {
                        break;
                    }
                }
            }
        });
        // All threads have ended, so no lock is needed, and `observer` and `found` are called on
        // the caller's thread.
        for (SearchJob& job : jobs) {
            const MacAddress mac = MacOf(job.record);
            if (!job.error.empty()) {
                observer.ShowError(job.error);
            }
            if (job.skipped) {
                continue;
            }
            if (!job.info) {
                if (!job.silentAt.empty()) {
                    // Silence outranks a shared address: a camera with one silent address and one
                    // passed over is listed only here. A later pass overwrites the entry.
                    result.silent[mac] = job.silentAt;
                } else if (!job.sameAddress.empty()) {
                    ++result.sameAddress[job.sameAddress];
                }
                continue;
            }
            // An earlier pass may have listed this camera as silent.
            result.silent.erase(mac);
            KS7000AddrInherit record = job.record;
            unsigned a = 0, b = 0, c = 0, d = 0;
            // The record takes the address that answered the identification, which can differ from
            // the one named in the reply.
            if (std::sscanf(job.answered.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4) {
                record.ip[0] = static_cast<std::uint8_t>(a);
                record.ip[1] = static_cast<std::uint8_t>(b);
                record.ip[2] = static_cast<std::uint8_t>(c);
                record.ip[3] = static_cast<std::uint8_t>(d);
            }
            const FoundCamera& camera =
                result.cameras.emplace(mac, FoundCamera{record, *job.info}).first->second;
            if (found) {
                found(camera);
            }
        }
    }
    // The set has already removed duplicates and sorted the addresses as text.
    result.skipped.assign(skipped.begin(), skipped.end());
    return result;
}

std::vector<std::string> SearchLeftovers(const SearchResult& result, FlowClock::Duration deadline,
                                         bool silentToo) {
    std::vector<std::string> lines;
    if (silentToo) {
        for (const auto& [mac, ip] : result.silent) {
            char text[18];
            std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1],
                          mac[2], mac[3], mac[4], mac[5]);
            lines.push_back(std::string(text) + " at " + ip +
                            " answered the search but not its identification");
        }
    }
    // These are replies, not cameras: one camera passed over in three passes adds three.
    for (const auto& [ip, count] : result.sameAddress) {
        lines.push_back(std::to_string(count) +
                        (count == 1 ? " further reply" : " further replies") + " for " + ip +
                        " not identified: one camera per address");
    }
    // Empty unless the deadline was reached, so a search that ran its course adds no line.
    if (std::string skipped = SkippedText(result, deadline); !skipped.empty()) {
        lines.push_back(std::move(skipped));
    }
    return lines;
}
