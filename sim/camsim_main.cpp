// kestrel-camsim: plays one or several virtual cameras until interrupted.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "sim/VirtualCamera.h"

using namespace kestrel::sim;

// The build's version block, linked in as a section of its own whose bounds the
// linker provides; both are null in a build without the block.
extern "C" {
// Weak, so that the program still links without the section; VersionText must therefore test both
// addresses before reading. The second one points just past the last byte.
extern const unsigned char __start_kestrel_version[] __attribute__((weak));
extern const unsigned char __stop_kestrel_version[] __attribute__((weak));
}

namespace {

// Goes to standard output for --help and to standard error after a bad argument. The defaults
// quoted here repeat the initialisers of CameraConfig and Misbehaviour, and the keys repeat the
// chain in ParseCamera, so a change in one place needs the other.
const char* kUsage = R"(usage: kestrel-camsim [--broadcast] [--ports-file FILE] [--config FILE]
                      [--camera "KEY=VALUE ..."]... [--fleet N]
       kestrel-camsim --version

Plays virtual KS7000 cameras until SIGINT or SIGTERM. Each --camera, and each line of a --config
file (blank lines and lines starting with # are skipped), describes one camera:

  ip=A.B.C.D          address to bind (default 127.0.0.1)
  mac=02:00:00:00:00:01
  model=7010          7000 7010 7020 7024 7040 7050 7090 7095
  version=62100  versionB=5  sensorA=0  sensorB=0  mini=0  option=0
  blocksize=1450      1450 or 2904
  tftp-port=69        0 picks a free port
  http-port=80        0 picks a free port
  http=1              0: no web server
  http-status=200     status of GET /get?model
  http-reason=TEXT    reason phrase of that status line, %XX-encoded (%20 a space,
                      %1B an ESC): any bytes a web server may send
  restart-ms=3000     silence of a firmware restart
  apply-ms=60000      silence of a hardware apply
  version-after=0     version after a restart (0: old version + 1)
  sensorA-after=0  sensorB-after=0   sensor words after an apply (0: old word + 1)
  apply=succeed       succeed, fail-first or fail-always
  never-back=0        1: silent for good after a restart or apply
  silent-restart=0    1: restarts and applies begin without answering their command
  restart-delay-ms=0  the restart begins this long after the answer to its command
  retransmit-ms=1000  wait before a DATA or OACK is sent again
  dally-ms=0          a finished write still answers a repeated last block this long
                      (0: as long as retransmit-ms)
  linger=1            0: a write closes at its last acknowledgement
  text=answer         answer, silent or error: treatment of getreg?/setreg? commands
  drop=0 dup=0 delay=0 reorder=0   shares (0 to 1) of the datagrams sent
  in-drop=0 in-dup=0 in-delay=0 in-reorder=0   the same for TFTP datagrams received
  delay-ms=200  seed=1

--fleet N turns the last camera (or the default one) into N cameras: the n-th (from 0) has its
address plus n and its MAC address plus n in the last three bytes, so one process plays a whole
segment. Every address must belong to the host (or namespace) the program runs in.

--broadcast also answers probes sent to a broadcast address (listens on 0.0.0.0:69, or on the
first camera's tftp-port). Once every socket is bound, one line per camera is printed (and
written to --ports-file): "camera IP MAC tftp=PORT http=PORT".
)";

// A mistake in the command line or a config file. main catches it before a socket is bound, prints
// the message with the usage text and exits with 2.
struct Bad : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The whole value must be a decimal number within min and max, both included. Empty text, "12x"
// and numbers too large for a long are refused alike; key serves only the message.
long Number(const std::string& key, const std::string& value, long min, long max) {
    long v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || p != value.data() + value.size() || v < min || v > max) {
        throw Bad("bad value for " + key + ": " + value);
    }
    return v;
}

double Share(const std::string& key, const std::string& value) {
    try {
        std::size_t used = 0;
        double v = std::stod(value, &used);
        // used must cover the whole text, so "0.5x" is refused. A "nan" fails both comparisons.
        // What std::stod throws for text that is no number is swallowed below and ends in the same
        // Bad.
        if (used == value.size() && v >= 0.0 && v <= 1.0) {
            return v;
        }
    } catch (const std::exception&) {
    }
    throw Bad("bad share for " + key + ": " + value);
}

// The share a "drop", "dup", "delay" or "reorder" key sets; null for any other name.
double* ShareNamed(Misbehaviour& m, const std::string& name) {
    // Names must match in full, so "delay-ms" is not taken for "delay" and stays free for its own
    // branch in ParseCamera. For the "in-" keys the caller strips the prefix and passes the
    // incoming struct. The pointer leads into m, and the caller writes the parsed share through
    // it.
    if (name == "drop") {
        return &m.drop;
    }
    if (name == "dup") {
        return &m.duplicate;
    }
    if (name == "delay") {
        return &m.delay;
    }
    if (name == "reorder") {
        return &m.reorder;
    }
    return nullptr;
}

// "%1B]2;T%07" as the bytes it stands for; a '%' without two hexadecimal
// digits is refused.
std::string PercentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        unsigned byte = 0;
        // The length test comes first, so that both digits exist before they are read. The
        // isxdigit tests are needed as well, because sscanf alone would accept "%1G" by reading
        // just the 1.
        if (i + 2 >= text.size() || std::sscanf(text.substr(i + 1, 2).c_str(), "%2x", &byte) != 1 ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            throw Bad("bad %XX in: " + text);
        }
        out += static_cast<char>(byte);
        // Skips the two digits; the loop's own ++i then steps over the percent sign.
        i += 2;
    }
    return out;
}

Mac ParseMac(const std::string& text) {
    Mac mac{};
    unsigned b[6];
    // Catches trailing text: with something after the sixth byte sscanf fills tail as well and
    // returns 7, so only exactly 6 means a complete address with nothing behind it.
    char tail;
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4],
                    &b[5], &tail) != 6) {
        throw Bad("bad MAC address: " + text);
    }
    for (int i = 0; i < 6; ++i) {
        mac[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(b[i]);
    }
    return mac;
}

// Starts from the defaults of CameraConfig and applies the items from left to right, so a repeated
// key overrides the earlier one. Both --camera texts and config file lines come through here.
CameraConfig ParseCamera(const std::string& line) {
    CameraConfig c;
    std::istringstream in(line);
    std::string item;
    // Items are split at white space, so no value can contain a space; http-reason needs %20 for
    // that reason. A carriage return at the end of a line counts as white space too and does not
    // stick to the last value.
    while (in >> item) {
        auto eq = item.find('=');
        if (eq == std::string::npos) {
            throw Bad("expected KEY=VALUE: " + item);
        }
        // Split at the first '=', so a value may itself contain further ones.
        std::string k = item.substr(0, eq);
        std::string v = item.substr(eq + 1);
        auto u16 = [&](long min = 0) {
            return static_cast<std::uint16_t>(Number(k, v, min, 65535));
        };
        // At most 86400000 ms, which is one day.
        auto ms = [&] { return std::chrono::milliseconds(Number(k, v, 0, 86400000)); };
        if (k == "ip") {
            c.ip = v;
        } else if (k == "mac") {
            c.mac = ParseMac(v);
        } else if (k == "model") {
            c.model = u16();
        } else if (k == "version") {
            c.version = u16();
        } else if (k == "versionB") {
            c.versionB = u16();
        } else if (k == "sensorA") {
            c.sensorA = u16();
        } else if (k == "sensorB") {
            c.sensorB = u16();
        } else if (k == "mini") {
            c.mini = Number(k, v, 0, 1) != 0;
        } else if (k == "option") {
            c.optionBit = Number(k, v, 0, 1) != 0;
        } else if (k == "blocksize") {
            c.blockSize = u16();
            // u16 alone would let through any 16-bit size, but the camera knows just these two.
            if (c.blockSize != 1450 && c.blockSize != 2904) {
                throw Bad("blocksize must be 1450 or 2904");
            }
        } else if (k == "tftp-port") {
            c.tftpPort = u16();
        } else if (k == "http-port") {
            c.httpPort = u16();
        } else if (k == "http") {
            c.http = Number(k, v, 0, 1) != 0;
        } else if (k == "http-reason") {
            c.httpReason = PercentDecoded(v);
        } else if (k == "http-status") {
            c.httpStatus = static_cast<int>(Number(k, v, 100, 599));
        } else if (k == "restart-ms") {
            c.restartSilence = ms();
        } else if (k == "apply-ms") {
            c.applySilence = ms();
        } else if (k == "version-after") {
            c.firmwareVersionAfter = u16();
        } else if (k == "sensorA-after") {
            c.sensorAAfter = u16();
        } else if (k == "sensorB-after") {
            c.sensorBAfter = u16();
        } else if (k == "apply") {
            if (v == "succeed") {
                c.applyOutcome = ApplyOutcome::Succeed;
            } else if (v == "fail-first") {
                c.applyOutcome = ApplyOutcome::FailFirst;
            } else if (v == "fail-always") {
                c.applyOutcome = ApplyOutcome::FailAlways;
            } else {
                throw Bad("apply must be succeed, fail-first or fail-always");
            }
        } else if (k == "silent-restart") {
            c.silentRestart = Number(k, v, 0, 1) != 0;
        } else if (k == "restart-delay-ms") {
            c.restartDelay = ms();
        } else if (k == "retransmit-ms") {
            c.retransmit = ms();
        } else if (k == "dally-ms") {
            c.dally = ms();
        } else if (k == "linger") {
            c.linger = Number(k, v, 0, 1) != 0;
        } else if (k == "never-back") {
            c.neverComeBack = Number(k, v, 0, 1) != 0;
        } else if (k == "text") {
            if (v == "answer") {
                c.textForm = TextForm::Answer;
            } else if (v == "silent") {
                c.textForm = TextForm::Silent;
            } else if (v == "error") {
                c.textForm = TextForm::Error;
            } else {
                throw Bad("text must be answer, silent or error");
            }
        } else if (double* share = k.starts_with("in-")
                                       ? ShareNamed(c.incomingMisbehaviour, k.substr(3))
                                       : ShareNamed(c.misbehaviour, k)) {
            *share = Share(k, v);
        } else if (k == "delay-ms") {
            // One key sets both directions. There is no "in-delay-ms": ShareNamed does not know
            // "delay-ms", so that spelling ends as an unknown key.
            c.misbehaviour.delayTime = ms();
            c.incomingMisbehaviour.delayTime = c.misbehaviour.delayTime;
        } else if (k == "seed") {
            // Both directions get the same seed, so one number is enough to repeat a run.
            c.misbehaviour.seed = static_cast<std::uint32_t>(Number(k, v, 0, 0xFFFFFFFFL));
            c.incomingMisbehaviour.seed = c.misbehaviour.seed;
        } else {
            throw Bad("unknown key: " + k);
        }
    }
    return c;
}

std::uint32_t LittleEndian(const unsigned char* p, int bytes) {
    std::uint32_t value = 0;
    // Runs from the last byte to the first, so the first ends up lowest: 02 01 gives 0x0102, which
    // is 258. The caller checks that the bytes exist, and more than 4 would not fit the result.
    for (int i = bytes - 1; i >= 0; --i) {
        value = value << 8 | p[i];
    }
    return value;
}

// "kestrel-camsim (Kestrel) 1.0.0.0" and the company on a line of its own, read
// from the block: "KSVB", format 1, a zero byte, u16 entry count, then per
// entry u16 name length, name, u32 value length, value (little-endian).
std::string VersionText() {
    std::string version;
    std::string company;
    const unsigned char* p = __start_kestrel_version;
    const unsigned char* end = __stop_kestrel_version;
    // The header takes 8 bytes: the mark, the format, the zero byte and the count at offset 6. A
    // block that is absent, too short or of another format leaves both strings empty, and the
    // fallback text below is used.
    if (p != nullptr && end != nullptr && end - p >= 8 && std::memcmp(p, "KSVB", 4) == 0 &&
        p[4] == 1) {
        std::size_t count = LittleEndian(p + 6, 2);
        p += 8;
        // The count is not relied on alone: the loop also stops when the bytes run out, and
        // whatever was read up to then is kept.
        for (; count > 0 && end - p >= 2; --count) {
            const std::size_t nameSize = LittleEndian(p, 2);
            // Name length, name and the value length after it must fit in the rest before any of
            // them is read. With a 1-byte name and an 8-byte value, the entry takes 2 + 1 + 4 + 8
            // = 15 bytes.
            if (static_cast<std::size_t>(end - p) < 2 + nameSize + 4) {
                break;
            }
            const std::string name(p + 2, p + 2 + nameSize);
            p += 2 + nameSize;
            const std::size_t valueSize = LittleEndian(p, 4);
            if (static_cast<std::size_t>(end - p) < 4 + valueSize) {
                break;
            }
            const unsigned char* value = p + 4;
            // Moves to the next entry before the value is looked at, so entries with other names
            // are simply passed over.
            p += 4 + valueSize;
            if (name == "\\" && valueSize >= 8) {
                const std::uint32_t ms = LittleEndian(value, 4);
                const std::uint32_t ls = LittleEndian(value + 4, 4);
                // One byte per part, as the version window shows it.
                for (const std::uint32_t part : {ms >> 16, ms, ls >> 16, ls}) {
                    if (!version.empty()) {
                        version += '.';
                    }
                    version += std::to_string(part & 0xFF);
                }
            } else if (name.size() >= 12 &&
                       name.compare(name.size() - 12, 12, "\\CompanyName") == 0 &&
                       company.empty()) {
                company.assign(value, value + valueSize);
                // Cuts at the first zero byte. Without one, find returns npos, the largest value,
                // and min keeps the full length.
                company.resize(std::min(company.size(), company.find('\0')));
                const auto blank = [](char c) {
                    // The cast keeps bytes of 0x80 and above, as in UTF-8 text, from comparing as
                    // negative and being trimmed as blanks.
                    return static_cast<unsigned char>(c) <= ' ' || c == 0x7F;
                };
                while (!company.empty() && blank(company.back())) {
                    company.pop_back();
                }
                std::size_t start = 0;
                while (start < company.size() && blank(company[start])) {
                    ++start;
                }
                company.erase(0, start);
            }
        }
    }
    std::string text = "kestrel-camsim (Kestrel) ";
    text += version.empty() ? "unknown version: the program carries no version block" : version;
    text += '\n';
    if (!company.empty()) {
        text += company + '\n';
    }
    return text;
}

std::string MacText(const Mac& m) {
    // Six pairs of digits and five colons make 17 characters, plus the terminator.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    return buf;
}

}  // namespace

// Exit status: 0 after a stop signal, --help or --version, 2 for bad arguments, 1 when the server
// reports a system error such as a port it cannot bind.
int main(int argc, char** argv) {
    std::vector<CameraConfig> cameras;
    ServerOptions options;
    std::string portsFile;
    long fleet = 0;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            // Takes the following argument and moves the loop's own i past it, so the value is not
            // parsed again as an option. It is taken as it stands, even when it starts with
            // dashes.
            auto next = [&]() -> std::string {
                if (i + 1 >= argc) {
                    throw Bad(arg + " needs a value");
                }
                return argv[++i];
            };
            if (arg == "--help" || arg == "-h") {
                std::cout << kUsage;
                return 0;
            } else if (arg == "--version") {
                std::cout << VersionText();
                return 0;
            } else if (arg == "--camera") {
                cameras.push_back(ParseCamera(next()));
            } else if (arg == "--config") {
                auto path = next();
                std::ifstream in(path);
                if (!in) {
                    throw Bad("cannot read " + path);
                }
                std::string line;
                while (std::getline(in, line)) {
                    // The carriage return is in the set so that an empty line of a file with CRLF
                    // endings counts as blank.
                    auto first = line.find_first_not_of(" \t\r");
                    if (first == std::string::npos || line[first] == '#') {
                        continue;
                    }
                    cameras.push_back(ParseCamera(line));
                }
            } else if (arg == "--fleet") {
                // Only noted here and carried out after the loop, so --fleet may stand before or
                // after the cameras it applies to. Given twice, the last number counts.
                fleet = Number(arg, next(), 1, 65536);
            } else if (arg == "--broadcast") {
                options.broadcastListener = true;
            } else if (arg == "--ports-file") {
                portsFile = next();
            } else {
                throw Bad("unknown argument: " + arg);
            }
        }
        if (cameras.empty()) {
            // Without --camera or a config line there is one camera with the defaults, so the
            // back() and front() calls below have an element to work on.
            cameras.push_back(CameraConfig{});
        }
        if (fleet > 0) {
            // A copy, because pop_back destroys the original. The fleet takes its place at the end
            // of the list and cameras given earlier stay in front: three cameras with --fleet 4
            // make six.
            const CameraConfig first = cameras.back();
            cameras.pop_back();
            try {
                for (CameraConfig& c : Fleet(first, static_cast<std::size_t>(fleet))) {
                    cameras.push_back(std::move(c));
                }
            } catch (const std::invalid_argument& e) {
                // Passed on as Bad, so that a fleet whose addresses do not work out is reported
                // like any other wrong argument, with status 2.
                throw Bad(e.what());
            }
        }
    } catch (const Bad& e) {
        std::cerr << "kestrel-camsim: " << e.what() << "\n" << kUsage;
        return 2;
    }
    // Read after the fleet is expanded, from the first camera of the final list.
    options.broadcastPort = cameras.front().tftpPort;

    // Signals are taken by sigwait below; block them before any thread starts.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A new thread inherits this mask. If the signals stayed unblocked, their default action would
    // end the process at once, without the server's destructor.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        // Every socket is bound when the constructor returns, so the lines built below can report
        // real ports.
        CameraServer server(cameras, options);
        std::ostringstream ready;
        for (std::size_t i = 0; i < server.size(); ++i) {
            auto& cam = server[i];
            // The ports come from the handle and not from config(), which still says 0 where a
            // free port was asked for. An http of 0 means no web server.
            ready << "camera " << cam.config().ip << " " << MacText(cam.config().mac)
                  << " tftp=" << cam.tftpPort() << " http=" << cam.httpPort() << "\n";
        }
        if (!portsFile.empty()) {
            // Written under a temporary name and closed before the rename, which replaces the
            // target in one step: a script waiting for the file does not see it half written.
            std::ofstream out(portsFile + ".tmp");
            out << ready.str();
            out.close();
            std::rename((portsFile + ".tmp").c_str(), portsFile.c_str());
        }
        // The flush is needed because the program now blocks: into a pipe the lines could
        // otherwise sit in the buffer until exit while the reader waits for them.
        std::cout << ready.str() << std::flush;
        int sig = 0;
        // Sleeps until SIGINT or SIGTERM while the server's thread plays the cameras. Leaving the
        // block then destroys the server, which stops that thread and closes the sockets before
        // main returns.
        sigwait(&stopSignals, &sig);
    } catch (const std::system_error& e) {
        std::cerr << "kestrel-camsim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
