/*
 * Lets tests set the interface and address tables and the clock by hand, so each poll sees exactly
 * what a test wrote. Each interface read copies the test's list and is counted, and can be made to
 * throw or to leave the caller's table as it was. The clock's two readings move only when a test
 * changes them.
 */
#pragma once

#include "platform/Clock.h"
#include "platform/IPHelper.h"
#include "support/QtPrinters.h"

#include <cstring>
#include <stdexcept>

// An interface and address table that a test fills and changes between polls.
class TFakeIPHelper : public TIPHelper
{
public:
    void GetInterfaceTable(TMIBIfArray &table) override
    {
        // Counted before the failure checks, so a read that throws or is refused still shows in
        // InterfaceReads.
        ++InterfaceReads;
        if (ThrowOnRead)
            throw std::runtime_error(ThrowOnRead);
        if (!FailInterfaceRead)
            table = Interfaces;
    }
    void GetIPAddressTable(TMibIPAddrArray &table) override
    {
        ++AddressReads;
        table = Addresses;
    }

    // The 32-bit arguments also seed the 64-bit counters; a test needing values past 32 bits sets
    // InOctets64 afterwards.
    static TMibIfRow Row(uint32_t index, uint32_t inOctets = 0, uint32_t outOctets = 0,
                         const char *description = "eth", uint64_t speed = 100000000)
    {
        TMibIfRow row;
        row.dwIndex = index;
        row.dwInOctets = inOctets;
        row.dwOutOctets = outOctets;
        row.dwSpeed = speed;
        row.dwPhysAddrLen = 6;
        row.bPhysAddr = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, static_cast<uint8_t>(index), 0, 0};
        const size_t length = std::min(std::strlen(description), row.bDescr.size() - 1);
        std::memcpy(row.bDescr.data(), description, length);
        // Counts one byte beyond the copied text, for the terminator: "eth0" gives 5.
        row.dwDescrLen = static_cast<uint32_t>(length + 1);
        std::memcpy(row.Name.data(), description, std::min(length, row.Name.size() - 1));
        row.InOctets64 = inOctets;
        row.OutOctets64 = outOctets;
        row.dwType = IfTypeEthernet;
        return row;
    }

    // addr given as a.b.c.d; stored in network byte order as the system gives it.
    void AddAddress(uint32_t index, uint8_t a, uint8_t b, uint8_t c, uint8_t d)
    {
        Addresses.push_back({static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8
                                 | static_cast<uint32_t>(c) << 16 | static_cast<uint32_t>(d) << 24,
                             index});
    }

    // Returns a reference so a test can raise counters in place before the next poll; an unknown
    // index throws.
    TMibIfRow &Interface(uint32_t index)
    {
        for (TMibIfRow &row : Interfaces) {
            if (row.dwIndex == index)
                return row;
        }
        throw std::logic_error("no such fake interface");
    }

    TMIBIfArray Interfaces;
    TMibIPAddrArray Addresses;
    bool FailInterfaceRead = false;
    const char *ThrowOnRead = nullptr;
    int InterfaceReads = 0;
    int AddressReads = 0;
};

class TFakeClock : public TClock
{
public:
    QDateTime Now() const override { return Value; }
    qint64 Elapsed() const override { return ElapsedValue; }
    QDateTime Value = QDateTime(QDate(2026, 12, 15), QTime(17, 30, 5));
    qint64 ElapsedValue = 1'000'000;
};
