#include "efi-stub/stub_state.h"

constinit stub_state stub_data{};
