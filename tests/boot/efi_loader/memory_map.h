// The recording table's GetMemoryMap: the firmware's map with a range
// reported as unaccepted memory (type 15) and descriptors appended that do
// not merge.
#pragma once

#include "options.h"

// unaccepted=KIB[,OFFSET]: KIB KiB, OFFSET KiB past a 2 MiB boundary,
// allocated here ("efiloader: unaccepted 0x...-0x..."); with
// unaccepted_table=, the firmware's own unaccepted-memory table installed.
void reserve_unaccepted(const options& o);

// descriptors=N[,GROWTH]; the recording GetMemoryMap put in the recording
// table where unaccepted= or descriptors= asks for it.
void set_up_memory_map(const options& o);
