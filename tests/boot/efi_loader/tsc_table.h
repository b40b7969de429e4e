// tsc=1: a configuration table of loader_tsc_table_guid holding the
// time-stamp counter read just before the jump into the image, the mark the
// probe kernel measures the road from.
#pragma once

// Installed before the image gets its system table (the firmware's or the
// copy), so both list it ("efiloader: tsc table 0x..."); false where the
// processor has no time-stamp counter.
bool install_tsc_table();

// The counter into the table, just before the jump.
void stamp_tsc_table();
