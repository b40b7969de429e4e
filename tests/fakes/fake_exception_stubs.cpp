// Host stand-ins for the exception entry stubs (loader/exception_entry.S):
// only their addresses are used, as the targets of the gates.
#include "loader/exception_tables.h"

extern "C" {
void page_fault_entry_stub() {}
void nmi_entry_stub() {}
void vc_entry_stub_first_stage() {}
void vc_entry_stub_second_stage() {}
}
