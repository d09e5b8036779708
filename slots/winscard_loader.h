// The process-wide table of PC/SC entry points. Every PC/SC call of the library goes
// through it; nothing links against the PC/SC library itself. The table is filled
// once per process from the system's libpcsclite.so.1, or from an alternative library
// named by the `altscard` key of the library's ".conf" file, which must lie in the
// library's own folder and answer a challenge with its retail MAC under the
// installation setting `altscard_trust_key`.
#pragma once

#include <PCSC/winscard.h>

#include <string>
#include <string_view>

// pcsc-lite's function types.
using PfnEstablishContext = LONG (*)(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT);
using PfnReleaseContext = LONG (*)(SCARDCONTEXT);
using PfnListReaders = LONG (*)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD);
using PfnTransmit = LONG (*)(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD, SCARD_IO_REQUEST*, LPBYTE,
                             LPDWORD);
using PfnConnect = LONG (*)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD);
using PfnDisconnect = LONG (*)(SCARDHANDLE, DWORD);
using PfnReconnect = LONG (*)(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD);
using PfnBeginTransaction = LONG (*)(SCARDHANDLE);
using PfnEndTransaction = LONG (*)(SCARDHANDLE, DWORD);
using PfnStatus = LONG (*)(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
using PfnCancel = LONG (*)(SCARDCONTEXT);
using PfnGetStatusChange = LONG (*)(SCARDCONTEXT, DWORD, SCARD_READERSTATE*, DWORD);

struct WinScardTable {
  PfnEstablishContext EstablishContext;
  PfnReleaseContext ReleaseContext;
  PfnListReaders ListReadersA;
  PfnTransmit Transmit;
  PfnConnect ConnectA;
  PfnDisconnect Disconnect;
  PfnReconnect Reconnect;
  PfnBeginTransaction BeginTransaction;
  PfnEndTransaction EndTransaction;
  PfnStatus StatusA;
  PfnCancel Cancel;  // never resolved
  PfnGetStatusChange GetStatusChangeA;
  const SCARD_IO_REQUEST* RawPci;
  const SCARD_IO_REQUEST* T0Pci;
  const SCARD_IO_REQUEST* T1Pci;
  void* ListReadersW;  // resolved and logged only
  void* ConnectW;
  void* StatusW;
  void* GetStatusChangeW;
  void* library;  // set once the table is filled; never released
};

// 1 when the table is ready (now or before), 0 when no PC/SC library could be loaded;
// the next call then tries again. A non-zero flag lets the ".conf" file name an
// alternative library.
int InitWinScard(int read_configuration);

// The table; all empty until InitWinScard succeeded. Safe from any thread.
const WinScardTable& winscard();

// EstablishContext through the table, filling it first when needed;
// SCARD_E_UNEXPECTED without a library.
LONG WinScardEstablishContext(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, LPSCARDCONTEXT context);

namespace winscard_detail {

// The value of the first line of a ".conf" text that starts with "altscard=": the
// first word after it, at most 255 characters. Lines are read as at most 1023
// characters at a time. False without such a line.
bool altscard_from_conf(std::string_view text, std::string* value);
// A plain file name: not empty, no separator, no "..", no NUL.
bool plain_file_name(std::string_view name);

// Tests only: empties the table so that InitWinScard runs again, and replaces the
// module path (its ".conf" and folder) and the system library's name; empty strings
// restore the real ones. Not safe while other threads use the table.
void reset_for_tests(const std::string& module_path = {}, const std::string& system_library = {});
// The module's own PCI records: 0 raw, 1 T0, 2 T1.
const SCARD_IO_REQUEST* own_pci(int which);

}  // namespace winscard_detail
