/*
 * Both accessors read one global at call time, so a test fills it first.
 */
#include "fakes/fake_carried_payload.h"

#include "loader/unpack_kernel.h"

fake_payload fake_kernel_payload{};

const link_constants& carried_link_constants() { return fake_kernel_payload.constants; }
const u8* carried_payload() { return fake_kernel_payload.payload; }
