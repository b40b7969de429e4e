// ccblob=1: a type-7 record naming a confidential-computing blob ("AMDE",
// a one-entry CPUID table), and garbage in the block's cc_blob_location.
// Outside an SEV-SNP guest the image must ignore the blob and clear the field.
#pragma once

#include "boot_parameter_block.h"

// Fills the offer, its record chained ahead of next_record, and the block's
// cc_blob_location; returns the record's address.
u32 offer_cc_blob(boot_parameter_block* block, u64 next_record);
