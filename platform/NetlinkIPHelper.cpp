#include "platform/NetlinkIPHelper.h"

void TNetlinkIPHelper::GetInterfaceTable(TMIBIfArray &) {}
void TNetlinkIPHelper::GetIPAddressTable(TMibIPAddrArray &) {}
