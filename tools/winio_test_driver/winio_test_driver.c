/* A stand-in for the WinIo kernel driver, for the tests under Wine only: never
 * installed by the product and never shipped. It creates \Device\WINIO with the
 * \DosDevices\WINIO link and answers the port requests from an emulated PCI
 * configuration space behind ports 0xCF8/0xCFC, the release request with
 * success, and the map and unmap requests with a failure: there is no physical
 * memory to hand out. */
#include <ntddk.h>

#include "tools/winio_test_driver/emulated_pci.h"

/* IoCreateDevice in DriverEntry uses this device type. */
#define WINIO_DEVICE_TYPE 0x8010
#define IOCTL_MAP_PHYSICAL 0x80102040
#define IOCTL_UNMAP_PHYSICAL 0x80102044
#define IOCTL_RELEASE 0x8010204C
#define IOCTL_READ_PORT 0x80102050
#define IOCTL_WRITE_PORT 0x80102054
/* The record holds the port as two little-endian bytes, the value as four, and the width as one. */
#define PORT_RECORD_SIZE 7
#define CONFIG_ADDRESS_PORT 0xCF8
#define CONFIG_DATA_PORT 0xCFC
/* Until an address with this bit has been written, every read of the data port returns all ones. */
#define CONFIG_ENABLE 0x80000000u

/* `location` is bus, device and function laid out as bits 8 to 23 of the configuration address;
   `space` is the function's 256-byte configuration space. */
typedef struct {
  USHORT location;
  UCHAR space[256];
} EmulatedFunction;

static EmulatedFunction functions[2];
/* One address register is shared by every open handle, as on hardware. It holds the last dword
   written to 0xCF8. */
static ULONG config_address;

/* Stores the low `bytes` bytes of `value` in little-endian order; callers pass at most 4. */
static void Put(UCHAR* space, ULONG offset, ULONG value, ULONG bytes) {
  ULONG i;
  for (i = 0; i < bytes; ++i) space[offset + i] = (UCHAR)(value >> (8 * i));
}

static void Build(EmulatedFunction* f, USHORT location, USHORT vendor, USHORT device,
                  ULONG class_code, UCHAR revision) {
  ULONG i;
  f->location = location;
  /* Zeroing first makes every register not set below read as 0. */
  for (i = 0; i < sizeof f->space; ++i) f->space[i] = 0;
  Put(f->space, 0x00, vendor, 2);
  Put(f->space, 0x02, device, 2);
  /* Revision goes in byte 0 and the class code in bytes 1 to 3; for example 0x060000 << 8 | 0x02
     gives 0x06000002. */
  Put(f->space, 0x08, (class_code << 8) | revision, 4);
}

static void BuildMachine(void) {
  UCHAR* ktx;
  Build(&functions[0], EMULATED_HOST_LOCATION, EMULATED_HOST_VENDOR, EMULATED_HOST_DEVICE,
        EMULATED_HOST_CLASS, EMULATED_HOST_REVISION);
  Build(&functions[1], EMULATED_KTX_LOCATION, KTX740_MAKER_VENDOR_ID, EMULATED_KTX_DEVICE,
        EMULATED_KTX_CLASS, EMULATED_KTX_REVISION);
  ktx = functions[1].space;
  Put(ktx, 0x06, 0x0010, 2); /* status: capability list */
  /* BAR5 sits at 0x10 + 5 * 4 = 0x24. */
  Put(ktx, 0x24, EMULATED_KTX_BAR5, 4);
  Put(ktx, 0x34, EMULATED_KTX_CAPABILITY, 1);
  Put(ktx, EMULATED_KTX_CAPABILITY, 0x01, 1); /* power management, last in the list */
  Put(ktx, EMULATED_KTX_CAPABILITY + 2, 0x0003, 2);
  Put(ktx, EMULATED_KTX_CAPABILITY + 4, 0x0000, 2); /* D0 */
  /* After a rebuild, the data port answers all ones until an address is written. */
  config_address = 0;
}

static BOOLEAN ValidWidth(ULONG width) { return width == 1 || width == 2 || width == 4; }

/* One port read of `width` bytes; all ones where nothing answers. */
static ULONG ReadPort(ULONG port, ULONG width) {
  ULONG value = 0xFFFFFFFFu;
  /* The address port is read back only as a whole dword; narrower reads fall through to all ones. */
  if (port == CONFIG_ADDRESS_PORT && width == 4) return config_address;
  /* The bounds keep reads inside the four data ports. For example, address 0x80030008 and a 2-byte
     read at 0xCFE give location 0x0300 and offset 0x0A, which returns 0x0106. */
  if (port >= CONFIG_DATA_PORT && port + width <= CONFIG_DATA_PORT + 4 &&
      (config_address & CONFIG_ENABLE) != 0) {
    USHORT location = (USHORT)((config_address >> 8) & 0xFFFF);
    /* The low two address bits are masked and replaced by the byte lane within 0xCFC. The largest
       offset is 252 + 3 = 255, and the port bound keeps offset + width within 256. */
    ULONG offset = (config_address & 0xFC) + (port - CONFIG_DATA_PORT);
    ULONG i;
    for (i = 0; i < sizeof functions / sizeof functions[0]; ++i) {
      if (functions[i].location == location) {
        ULONG b;
        value = 0;
        for (b = 0; b < width; ++b) value |= (ULONG)functions[i].space[offset + b] << (8 * b);
      }
    }
  }
  return value;
}

static void WritePort(ULONG port, ULONG value, ULONG width) {
  /* Only a full dword to 0xCF8 is kept; all other writes, including those to the data ports, are
     dropped, so the configuration space stays as BuildMachine made it. */
  if (port == CONFIG_ADDRESS_PORT && width == 4) config_address = value;
}

/* Returning the status lets dispatch routines return it directly; the IRP must not be touched
   after IoCompleteRequest. */
static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

/* Opens and closes keep no per-handle state. */
static NTSTATUS NTAPI DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG in_size = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out_size = stack->Parameters.DeviceIoControl.OutputBufferLength;
  UCHAR* buffer = (UCHAR*)irp->AssociatedIrp.SystemBuffer;
  ULONG port, width, value;
  (void)device;

  switch (code) {
    case IOCTL_READ_PORT:
    case IOCTL_WRITE_PORT:
      /* A write also needs the full seven-byte record; a read ignores the value field. */
      if (buffer == NULL || in_size < PORT_RECORD_SIZE) {
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      }
      port = buffer[0] | (ULONG)buffer[1] << 8;
      value = buffer[2] | (ULONG)buffer[3] << 8 | (ULONG)buffer[4] << 16 | (ULONG)buffer[5] << 24;
      width = buffer[6];
      if (!ValidWidth(width)) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
      if (code == IOCTL_WRITE_PORT) {
        WritePort(port, value, width);
        return Complete(irp, STATUS_SUCCESS, 0);
      }
      /* The reply goes back into the same SystemBuffer the record came in, as four little-endian
         bytes. */
      if (out_size < 4) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      Put(buffer, 0, ReadPort(port, width), 4);
      return Complete(irp, STATUS_SUCCESS, 4);
    case IOCTL_RELEASE:
      return Complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_MAP_PHYSICAL:
    case IOCTL_UNMAP_PHYSICAL:
      /* There is no physical memory to map, so these requests fail without reading the buffer. */
      return Complete(irp, STATUS_NOT_IMPLEMENTED, 0);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

static UNICODE_STRING device_name;
static UNICODE_STRING link_name;

/* The link goes before the device it names. */
static VOID NTAPI DriverUnload(PDRIVER_OBJECT driver) {
  IoDeleteSymbolicLink(&link_name);
  if (driver->DeviceObject != NULL) IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  PDEVICE_OBJECT device = NULL;
  NTSTATUS status;
  (void)registry_path;

  /* The emulated space is built before the device exists, so the first request already sees it. */
  BuildMachine();
  /* These strings stay static because DriverUnload still needs the link name after DriverEntry
     returns. */
  RtlInitUnicodeString(&device_name, L"\\Device\\WINIO");
  RtlInitUnicodeString(&link_name, L"\\DosDevices\\WINIO");
  status = IoCreateDevice(driver, 0, &device_name, WINIO_DEVICE_TYPE, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  status = IoCreateSymbolicLink(&link_name, &device_name);
  if (!NT_SUCCESS(status)) {
    /* Deleting the device on a failed link leaves nothing behind for a failed load. */
    IoDeleteDevice(device);
    return status;
  }
  /* Handlers are installed only after both the device and the link exist. */
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  driver->DriverUnload = DriverUnload;
  return STATUS_SUCCESS;
}
