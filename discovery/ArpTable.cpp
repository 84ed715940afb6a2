/*
 * Reads the neighbour table through a platform object and deletes one address's learned entries by
 * filtering such a reading. The overloads without a platform make the system's own for that one
 * call.
 */
#include "discovery/ArpTable.h"

#include <arpa/inet.h>

std::vector<MIB_IPNETROW> ReadArpTable(ArpPlatform& platform) {
    std::vector<MIB_IPNETROW> rows;
    if (!platform.ListEntries(rows)) {
        // A listing that failed midway may have left rows behind; dropping them makes a failure
        // look like an empty table.
        rows.clear();
    }
    return rows;
}

std::vector<MIB_IPNETROW> ReadArpTable() {
    auto platform = MakeSystemArpPlatform();
    return ReadArpTable(*platform);
}

int DeleteArpEntries(const std::string& address, ArpPlatform& platform) {
    const uint32_t target = inet_addr(address.c_str());
    int deleted = 0;
    for (const MIB_IPNETROW& row : ReadArpTable(platform)) {
        // Entries an administrator set (permanent, or no ARP at all) stay;
        // only what the kernel learned can be stale.
        const bool learned =
            row.dwType == MIB_IPNET_TYPE_DYNAMIC || row.dwType == MIB_IPNET_TYPE_INVALID;
        // Both addresses are in network byte order, so they compare unconverted. A refused
        // deletion is just not counted, and the loop goes on.
        if (row.dwAddr == target && learned && platform.DeleteEntry(row)) {
            ++deleted;
        }
    }
    return deleted;
}

int DeleteArpEntries(const std::string& address) {
    auto platform = MakeSystemArpPlatform();
    return DeleteArpEntries(address, *platform);
}
