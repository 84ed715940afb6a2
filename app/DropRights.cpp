#include "app/DropRights.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The kernel may know more capabilities than these headers; asking about one
// it does not know fails harmlessly.
constexpr int kHighestCapability = 63;

bool CapGet(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
}

bool AnyAmbient() {
    for (int cap = 0; cap <= kHighestCapability; ++cap) {
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) == 1) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool DropFileRights() {
    if (::geteuid() == 0 || ::getuid() == 0) {
        return false;  // root chose to run it so
    }
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (!CapGet(data)) {
        return false;
    }
    bool any = AnyAmbient();
    for (const auto& d : data) {
        any = any || d.effective != 0 || d.permitted != 0 || d.inheritable != 0;
    }
    if (!any) {
        return false;
    }
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    // Needs CAP_SETPCAP, which a program file rarely carries; where refused,
    // the empty permitted set already keeps anything from coming back.
    for (int cap = 0; cap <= kHighestCapability; ++cap) {
        ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capset, &header, none) != 0) {
        // Keeping a right here would defeat the purpose.
        ::_exit(126);
    }
    return true;
}
