#pragma once

#include "platform/IPHelper.h"

// The interface and address tables read from the kernel through rtnetlink.
class TNetlinkIPHelper : public TIPHelper
{
public:
    void GetInterfaceTable(TMIBIfArray &table) override;
    void GetIPAddressTable(TMibIPAddrArray &table) override;
};
