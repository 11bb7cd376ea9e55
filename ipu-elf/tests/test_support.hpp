// Helpers of the ipu-elf tests that build small kernel objects as stand-in
// assembly or object descriptions.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipu/elf/test_objects.hpp"
#include "ipu/elf/testing.hpp"

namespace ipu::elf::test {

inline const fs::path kStandinSdk = VANTOR_STANDIN_SDK_DIR;

}  // namespace ipu::elf::test
