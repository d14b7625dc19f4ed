#pragma once

#include <array>
#include <cstdint>
#include <vector>

// One row of the interface table: the fields the poll cycle reads, with the meaning and the
// widths they have in the system's own interface row.
struct TMibIfRow
{
    uint32_t dwIndex = 0;
    uint32_t dwSpeed = 0; // bits per second, 0 when unknown
    uint32_t dwPhysAddrLen = 0; // valid bytes of bPhysAddr
    std::array<uint8_t, 8> bPhysAddr{};
    uint32_t dwInOctets = 0; // cumulative, wraps at 2^32
    uint32_t dwOutOctets = 0;
    uint32_t dwDescrLen = 0; // bytes of bDescr, counting the terminating zero
    std::array<char, 256> bDescr{};
};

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
