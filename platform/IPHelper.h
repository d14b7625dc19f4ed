#pragma once

#include <array>
#include <cstdint>
#include <vector>

// One row of the interface table: the fields the poll cycle reads, with the meaning and the
// widths they have in the system's own interface row.
struct TMibIfRow
{
    uint32_t dwIndex = 0;
    // Bits per second, 0 when unknown; in 64 bits, wider than the system's own row, since
    // links are faster than the 4.29 Gb/s that 32 bits hold.
    uint64_t dwSpeed = 0;
    uint32_t dwPhysAddrLen = 0; // valid bytes of bPhysAddr
    std::array<uint8_t, 8> bPhysAddr{};
    uint32_t dwInOctets = 0; // cumulative, wraps at 2^32
    uint32_t dwOutOctets = 0;
    uint32_t dwDescrLen = 0; // bytes of bDescr, counting the terminating zero
    std::array<char, 256> bDescr{};
    uint32_t dwType = 1; // the system's interface type: 24 loopback, 6 Ethernet, 1 other
    // Beyond the system's row: the kernel's whole 64-bit byte counters, which the usage
    // history and the metrics count, and the bare interface name that identifies the adapter
    // there (bDescr may carry an alias).
    uint64_t InOctets64 = 0;
    uint64_t OutOctets64 = 0;
    std::array<char, 16> Name{}; // zero-terminated, as the kernel's names are (IFNAMSIZ)
};

constexpr uint32_t IfTypeOther = 1;
constexpr uint32_t IfTypeEthernet = 6;
constexpr uint32_t IfTypeLoopback = 24;

// One row of the IPv4 address table.
struct TMibIPAddrRow
{
    uint32_t dwAddr = 0; // network byte order: the lowest-order byte is the first octet
    uint32_t dwIndex = 0;
};

using TMIBIfArray = std::vector<TMibIfRow>;
using TMibIPAddrArray = std::vector<TMibIPAddrRow>;

// The two tables of the operating system. A read that fails leaves the array as it was passed.
class TIPHelper
{
public:
    virtual ~TIPHelper() = default;
    // The interface rows in the system's order.
    virtual void GetInterfaceTable(TMIBIfArray &table) = 0;
    // The address rows, sorted ascending by address.
    virtual void GetIPAddressTable(TMibIPAddrArray &table) = 0;
};
