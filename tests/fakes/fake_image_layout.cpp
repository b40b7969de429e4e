/*
 * Answers the running image's bounds from two variables a test can overwrite.
 */
#include "fakes/fake_image_layout.h"

#include "loader/image_layout.h"

u64 fake_image_start = 0x1000000;
u64 fake_image_end = 0x2275000;

u64 running_image_start() { return fake_image_start; }
u64 running_image_end() { return fake_image_end; }
