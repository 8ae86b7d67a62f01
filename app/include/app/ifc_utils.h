// Route operations of the device core's network code: reading and adding
// the default route of an interface and turning a prefix length into a
// netmask. Used by the Wi-Fi and DHCP control and the factory test
// services. Addresses in network byte order; failures logged with the
// "ifc_utils" tag.
#pragma once

#include <stdint.h>

// Gateway of the interface's default route (RTF_UP and RTF_GATEWAY), 0 when
// there is none or "/proc/net/route" cannot be read.
uint32_t ifc_get_default_route(const char* name);
// Adds a default route through `gateway` on the interface; 0 or -errno.
int ifc_set_default_route(const char* name, uint32_t gateway);
// SIOCADDRT / SIOCDELRT of a route; a gateway of 0 adds none. 0 (also when
// the route exists already), else -errno.
int ifc_route_change(int request, const char* name, uint32_t dest, int prefix_length,
                     uint32_t gateway);
// Netmask of a prefix length 1..32; 0 outside that range.
uint32_t ifc_prefix_to_mask(int prefix_length);
