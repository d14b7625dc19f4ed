#pragma once

#include "platform/IPHelper.h"

#include <memory>

// The interface and address tables read from the kernel through rtnetlink. Built for a poll
// every second: one kept socket serves the dumps, the counters come from a dump of the 64-bit
// link statistics alone, and the rest of each row is kept until the kernel announces a change
// of its link. A dump that a concurrent change of the tables interrupts is read again.
// Not thread-safe: one thread polls.
class TNetlinkIPHelper : public TIPHelper
{
public:
    TNetlinkIPHelper();
    ~TNetlinkIPHelper() override;
    TNetlinkIPHelper(const TNetlinkIPHelper &) = delete;
    TNetlinkIPHelper &operator=(const TNetlinkIPHelper &) = delete;

    void GetInterfaceTable(TMIBIfArray &table) override;
    void GetIPAddressTable(TMibIPAddrArray &table) override;

private:
    class TReader;
    std::unique_ptr<TReader> Reader;
};
