/* What the test driver answers at PCI configuration mechanism #1: two functions,
 * all ones everywhere else. Shared by the driver (C) and the tests that read it. */
#ifndef KTX740_TOOLS_WINIO_TEST_DRIVER_EMULATED_PCI_H_
#define KTX740_TOOLS_WINIO_TEST_DRIVER_EMULATED_PCI_H_

/* 00:00.0, a host bridge. */
#define EMULATED_HOST_LOCATION 0x0000
#define EMULATED_HOST_VENDOR 0x8086
#define EMULATED_HOST_DEVICE 0x29C0
#define EMULATED_HOST_CLASS 0x060000
#define EMULATED_HOST_REVISION 0x02

/* 03:00.0, a KTX740 (SATA AHCI) with BAR5 and a power-management capability. */
#define EMULATED_KTX_LOCATION 0x0300
#define EMULATED_KTX_DEVICE 0x0740
#define EMULATED_KTX_CLASS 0x010601
#define EMULATED_KTX_REVISION 0x01
#define EMULATED_KTX_BAR5 0xFEBF0000u
#define EMULATED_KTX_CAPABILITY 0x40

#endif
