#include "cc_blob_offer.h"

#include "cc_blob.h"
#include "loader.h"

namespace {

constexpr u32 cc_blob_location_garbage = 0xdeadbeef;
struct cc_blob_layout {
  snp_leaf_table cpuid_table;  // first: the table is page-aligned
  u8 cpuid_table_rest[4096 - sizeof(snp_leaf_table)];
  cc_blob blob;
  cc_blob_record record;
};
alignas(4096) cc_blob_layout cc_blob_offer;

}  // namespace

u32 offer_cc_blob(boot_parameter_block* block, u64 next_record) {
  cc_blob_layout& o = cc_blob_offer;
  o.cpuid_table.entry_count = 1;
  o.cpuid_table.entries[0] = snp_leaf_entry{0, 0, 1, 0, 0xd, 0x68747541, 0x444d4163, 0x69746e65, 0};
  o.blob = cc_blob{cc_blob_signature, 2, 0, 0, 0, 0, address_of(&o.cpuid_table), 4096, 0};
  o.record.record = extra_data_record{0, extra_type_cc_blob, sizeof o.record - sizeof o.record.record};
  o.record.blob_address = address_of(&o.blob);
  o.record.record.next_record = next_record;
  block->cc_blob_location = cc_blob_location_garbage;
  return address_of(&o.record);
}
