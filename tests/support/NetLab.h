#pragma once
// The network lab of the tests: network namespaces named after this process
// and removed by the destructor (namespaces left behind by a test process
// that died are swept by the next lab), a private namespace for a child
// process (rootless through a user namespace), and the lab script with the
// virtual camera. Every test labelled `lab` asks Available() first.

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace lab {

class NetLab {
public:
    NetLab();
    ~NetLab();
    NetLab(const NetLab&) = delete;
    NetLab& operator=(const NetLab&) = delete;

    // True when this process may run the lab: root, the ip tool, and named
    // network namespaces.
    static bool Available();

    // The ip tool, also where PATH lacks the sbin folders.
    static std::string IpProgram();

    // The command line of the lab script (scripts/lab) with the virtual
    // camera program, followed by `args`; run it with proc::Process.
    static std::vector<std::string> Script(const std::vector<std::string>& args);

    // Runs `body` in a child process, in a network namespace of its own with
    // loopback up; without root, a user namespace of the child's own grants
    // the right. Returns what `body` returned, "skip <reason>" when no
    // namespace could be made, or a failure text; the child is killed past
    // `limit`.
    static std::string RunIsolated(const std::function<std::string()>& body,
                                   std::chrono::seconds limit = std::chrono::seconds(40));

    // A new namespace with its loopback up; returns its name.
    std::string Namespace(const std::string& role);
    // A veth pair: `ifA` in `nsA`, `ifB` in `nsB`, both up.
    void Veth(const std::string& nsA, const std::string& ifA, const std::string& nsB,
              const std::string& ifB);
    // A bridge `name` in `ns`, up.
    void Bridge(const std::string& ns, const std::string& name);
    // Puts `port` of `ns` into `bridge` of the same namespace.
    void Attach(const std::string& ns, const std::string& port, const std::string& bridge);
    // "ip -n <ns> <args>"; throws std::runtime_error on failure.
    void Ip(const std::string& ns, const std::string& args);
    // Output of "ip -n <ns> <args>".
    std::string IpOutput(const std::string& ns, const std::string& args);

private:
    std::vector<std::string> namespaces_;
};

// Runs `body` on a thread that has entered namespace `ns`; sockets it opens
// belong there. Exceptions of `body` are rethrown here.
void RunIn(const std::string& ns, const std::function<void()>& body);

// Drops CAP_NET_ADMIN from the calling thread's effective set.
void DropNetAdmin();

}  // namespace lab
